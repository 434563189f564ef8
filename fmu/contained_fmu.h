// A contained FMU's instance (vorsa fmu --contained): the module runs in a
// child process of the importer, never in the importer's own.
//
// The child is the small program `vorsa_fmu_child` the archive carries
// beside the model binary (binaries/<platform>/), started with posix_spawn
// (no fork of the importer's process, which may have threads) in a process
// group of its own, stdin from /dev/null, every signal at its default and
// unblocked. It loads the model binary and runs vorsa_fmu_serve(): closes
// every descriptor it did not need, makes the instance with
// TankFmu::create_here() (which declares the module in a contained child of
// its own, as every face does), loads the seccomp filter of
// contain::confine_alone() and then serves the importer's calls, each one a
// TankFmu call there, so the results are the in-process FMU's bit for bit.
//
// The calls travel over a memory file both processes map (Channel): the
// request and its reply, each under a sequence number that is a futex word.
// The parent spins briefly on the reply, then sleeps in poll() on an eventfd
// the child signals and on a pidfd of the child, so it wakes at once when the
// reply comes or the child ends. The child spins briefly on the next request,
// then sleeps on its futex. Each request carries the importer's
// floating-point control state, which the child takes before the call (and
// the stand-in host keeps around each call into the module); the importer's
// own state is never changed.
//
// The child reports each call into the module (the stand-in host's phases)
// in the channel: the parent ends a child that stays inside one call for
// longer than the FMU's limit (the start file's call_time_limit_ms, from
// vorsa fmu --timeout), or that runs its own code run_time_factor times that
// long without a call. A crash, a hang or an exit of the module is then
// logged (logStatusError) in contain's words, with the function and the
// phase ("DoStep: the module crashed with SIGSEGV (Segmentation fault) in a
// callback"), and the call returns Error; the instance then takes only
// FreeInstance and Reset, which starts a new child. Freeing the instance
// kills the child's process group and reaps the child. A watchdog thread in
// the child ends its group when the importer's process is gone (the end of a
// pipe only the importer holds).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "tank_fmu.h"

namespace vorsa::fmu {

class ContainedFmu;

class ContainedFmu final : public TankFmu {
 public:
  // Starts the child and makes the instance there; null after logging why
  // when it cannot be started or the instance cannot be made.
  static std::unique_ptr<TankFmu> start(Kind kind, std::string name, Logger logger, fmu_model::FmuModel description,
                                        const char* token, const std::filesystem::path& resources,
                                        const std::filesystem::path& binary);
  ~ContainedFmu() override;

  FmiStatus fail(const std::string& message, errors::Kind kind = errors::Kind::bad_input) override;
  FmiStatus enter_initialization(double start_time, bool stop_time_defined, double stop_time) override;
  FmiStatus exit_initialization(bool event_mode_used = false) override;
  FmiStatus enter_event_mode() override;
  FmiStatus enter_continuous_time_mode() override;
  FmiStatus enter_step_mode() override;
  FmiStatus terminate() override;
  FmiStatus reset() override;
  FmiStatus get(std::span<const std::uint32_t> references, std::span<double> values) override;
  FmiStatus set(std::span<const std::uint32_t> references, std::span<const double> values) override;
  FmiStatus set_time(double time) override;
  FmiStatus set_states(std::span<const double> states) override;
  FmiStatus get_states(std::span<double> states) override;
  FmiStatus get_derivatives(std::span<double> derivatives) override;
  FmiStatus get_event_indicators(std::span<double> indicators) override;
  FmiStatus get_nominals(std::span<double> nominals) override;
  FmiStatus update_discrete_states(bool& values_changed) override;
  FmiStatus completed_integrator_step(bool& enter_event_mode) override;
  FmiStatus do_step(double time, double step, double& last_successful_time) override;
  FmiStatus directional_derivative(std::span<const std::uint32_t> unknowns, std::span<const std::uint32_t> knowns,
                                   std::span<const double> seed, std::span<double> sensitivity) override;
  FmiStatus save_state(Saved*& state) override;
  FmiStatus restore_state(const Saved* state) override;

  struct Child;

 private:
  ContainedFmu(Kind kind, std::string name, Logger logger);
  struct Call;
  // Starts a child and makes the instance in it; false after logging why.
  bool begin();
  // Logs `message` as an error of this instance; FmiStatus::error.
  FmiStatus local_failure(const std::string& message);
  // The child ended, hung or broke the channel (`why`): logged, the instance
  // failed, every later call but Reset refused.
  FmiStatus child_gone(const std::string& why);
  std::string token_;
  std::filesystem::path resources_, binary_;
  std::unique_ptr<Child> child_;
  std::string gone_;  // why the child is gone, once it is
};

}  // namespace vorsa::fmu

// The child's side, called by vorsa_fmu_child with its arguments; returns
// its exit status.
extern "C" int vorsa_fmu_serve(int argc, char** argv);
