// One instance of a tank FMU, whatever version of the standard it is called
// through: its mode, its variables, Model Exchange (the level as the state,
// the flow from equation 0 by the safeguarded Newton, the derivative from
// equation 1), Co-Simulation (IDA as vorsa simulate runs it), saved states
// and directional derivatives. fmi3.cpp and fmi2.cpp turn the standard's
// calls into these; every function here returns Status::ok only when it did
// what was asked, and reports anything else through the logger first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fmu_description.h"

namespace vorsa::tank {
class Tank;
}

namespace vorsa::fmu {

using namespace vorsa::fmu_model;

enum class Status { ok = 0, warning, discard, error, fatal };
enum class Kind { model_exchange, co_simulation };

// The states of the standard's state machines that these FMUs have.
enum class Mode { instantiated, initialization, event, continuous_time, step, terminated, failed };

// Receives every message: its status, category and text.
using Logger = std::function<void(Status, const char* category, const std::string& message)>;

// The categories of messages (declared in modelDescription.xml).
inline constexpr const char* log_error = "logStatusError";
inline constexpr const char* log_events = "logEvents";

// Without a stop time, or past it, a run is made this many steps ahead.
inline constexpr double rows_without_stop_time = 1000.0;

class TankFmu {
 public:
  // Reads the start file (in `resources`, the folder the importer names, or
  // else in the archive's resources/ folder found from the binary), checks
  // `token` against it and against the module file's bytes, loads the module
  // and declares it. Returns null after logging why when any of that fails.
  static std::unique_ptr<TankFmu> create(Kind kind, std::string instance_name, const char* token, Logger logger,
                                         const std::filesystem::path& resources = {});
  ~TankFmu();
  TankFmu(const TankFmu&) = delete;
  TankFmu& operator=(const TankFmu&) = delete;

  Kind kind() const { return kind_; }
  Mode mode() const { return mode_; }
  const Description& description() const { return description_; }

  // Logs `message` as an error and returns Status::error. An error in a
  // mode other than instantiation puts the instance into Mode::failed, from
  // which only reset, a saved state, the getters and freeing lead.
  Status fail(const std::string& message);
  // Status::ok when the instance is in one of `modes`, else fail() naming
  // `function` and the mode.
  // Inline: every call checks its mode, and most find it right.
  Status require_mode(const char* function, std::initializer_list<Mode> modes) {
    for (const Mode m : modes)
      if (m == mode_) return Status::ok;
    return wrong_mode(function);
  }

  Status enter_initialization(double start_time, bool stop_time_defined, double stop_time);
  // To event mode (Model Exchange, or Co-Simulation with `event_mode_used`)
  // or step mode. The module's assertion and the parameters' physical
  // meaning are checked here.
  Status exit_initialization(bool event_mode_used = false);
  Status enter_event_mode();
  Status enter_continuous_time_mode();
  Status enter_step_mode();
  Status terminate();
  Status reset();

  Status get(std::span<const std::uint32_t> references, std::span<double> values);
  Status set(std::span<const std::uint32_t> references, std::span<const double> values);

  // Model Exchange.
  Status set_time(double time);
  Status set_states(std::span<const double> states);
  Status get_states(std::span<double> states);
  Status get_derivatives(std::span<double> derivatives);
  Status get_event_indicators(std::span<double> indicators);
  Status get_nominals(std::span<double> nominals);
  // Puts a level that fell below 0 back at 0; `values_changed` says whether it did.
  Status update_discrete_states(bool& values_changed);
  Status completed_integrator_step(bool& enter_event_mode);

  // Co-Simulation: from `time` (the current time) to time + step.
  Status do_step(double time, double step, double& last_successful_time);

  // d(unknowns)/d(knowns)·seed, from the module's derivatives callback.
  Status directional_derivative(std::span<const std::uint32_t> unknowns, std::span<const std::uint32_t> knowns,
                                std::span<const double> seed, std::span<double> sensitivity);

  // Saved states: opaque to the caller, owned by this instance's code.
  struct Saved;
  Status save_state(Saved*& state);
  Status restore_state(const Saved* state);
  static void free_state(Saved* state);
  Status serialized_size(const Saved* state, std::size_t& size);
  Status serialize(const Saved* state, std::span<std::uint8_t> bytes);
  Status deserialize(std::span<const std::uint8_t> bytes, Saved*& state);
  // The standards' forms: the new state replaces (and frees) one the caller
  // hands back in `place`; null `place` is an error.
  Status save_state_into(void** place);
  Status deserialize_into(std::span<const std::uint8_t> bytes, void** place);

  // Runs `body` (returning Status), reporting any exception it lets out as
  // an error: the C functions never throw.
  template <typename Body>
  Status guarded_call(Body&& body) {
    try {
      return body();
    } catch (const std::exception& e) {
      return fail(e.what());
    } catch (...) {
      return fail("an unknown exception");
    }
  }

  // Logging off, or on for the categories named (every category when none
  // is). Throws std::invalid_argument naming a category there is not.
  void set_logging(bool on, std::span<const char* const> categories = {});
  void set_event_mode_used(bool on) { event_mode_used_ = on; }
  bool event_mode_used() const { return event_mode_used_; }
  bool logging() const { return logging_on_; }

 private:
  struct Model;
  struct Run;
  TankFmu(Kind kind, std::string name, Logger logger);
  void log(Status status, const char* category, const std::string& message) const;
  // Logs that the function may not be called in this mode; Status::error.
  Status wrong_mode(const char* function);
  void start_values();
  // The tank of the current parameters; throws what building it throws.
  const Model& model();
  // Drops the tank (and the run integrating it): the parameters changed.
  void drop_tank();
  // The flow and derivative at the current level and inflows (cached).
  void evaluate();
  double flow_at(const tank::Tank& tank, double level);

  Kind kind_;
  std::string name_;
  Logger logger_;
  bool logging_on_ = true;
  bool log_errors_ = true;  // the categories, when logging is on
  bool log_events_ = true;
  bool event_mode_used_ = false;
  Description description_;
  std::string module_path_;
  Mode mode_ = Mode::instantiated;
  Mode mode_before_failure_ = Mode::instantiated;

  std::vector<double> parameters_;
  std::vector<double> inflows_;
  double time_ = 0.0, level_ = 0.0;
  double start_time_ = 0.0, stop_time_ = 0.0;
  bool stop_time_defined_ = false;

  bool evaluated_ = false;
  bool flow_from_row_ = false;  // flow_ is a Co-Simulation row's
  double flow_ = 0.0, derivative_ = 0.0;
  double last_indicator_ = 0.0;

  std::unique_ptr<Model> model_;
  std::unique_ptr<Run> run_;
};

}  // namespace vorsa::fmu
