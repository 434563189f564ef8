// One instance of a tank FMU, whatever version of the standard it is called
// through: its mode, its variables, Model Exchange (the level as the state,
// the flow from equation 0 by the safeguarded Newton, the derivative from
// equation 1), Co-Simulation (IDA as vorsa simulate runs it), saved states
// and directional derivatives. fmi3.cpp and fmi2.cpp turn the standard's
// calls into these; every function here returns FmiStatus::ok only when it did
// what was asked, and reports anything else through the logger first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "errors.h"
#include "fmu_description.h"

namespace vorsa::tank {
class Tank;
}

namespace vorsa::fmu {

enum class FmiStatus { ok = 0, warning, discard, error, fatal };

// The FMI status of each kind of error (errors.h). Every error an instance
// reports is Error: the instance goes to its failed state, from which reset
// leads back. A module fault has no status: the module runs in the
// importer's process, and its crash ends it (a contained FMU reports it as
// Error: contained_fmu.h). A check or a comparison does not arise in an FMU.
inline constexpr std::array<std::pair<errors::Kind, FmiStatus>, 5> fmi_statuses{{
    {errors::Kind::bad_input, FmiStatus::error},
    {errors::Kind::tool, FmiStatus::error},
    {errors::Kind::failure, FmiStatus::error},
    {errors::Kind::assertion, FmiStatus::error},
    {errors::Kind::time_limit, FmiStatus::error},
}};
constexpr FmiStatus status_of(errors::Kind kind) { return errors::lookup(fmi_statuses, kind); }
enum class Kind { model_exchange, co_simulation };

// The states of the standard's state machines that these FMUs have.
enum class Mode { instantiated, initialization, event, continuous_time, step, terminated, failed };

// The level, as a fraction of its nominal, above which an empty tank that
// fills counts as draining again.
inline constexpr double fill_fraction = 1e-6;

// Receives every message: its status, category and text.
using Logger = std::function<void(FmiStatus, const char* category, const std::string& message)>;

// The categories of messages (declared in modelDescription.xml).
inline constexpr const char* log_error = "logStatusError";
inline constexpr const char* log_events = "logEvents";

// The operations an importer's calls reach are virtual: a contained FMU's
// instance (ContainedFmu, contained_fmu.h) runs each in a TankFmu of a child
// process.
class TankFmu {
 public:
  // Reads the start file (in `resources`, the folder the importer names, or
  // else in the archive's resources/ folder found from the binary), checks
  // `token` against it and against the module file's bytes, loads the module
  // and declares it. Returns null after logging why when any of that fails.
  // For a contained FMU (the start file says so) it starts the child that
  // does all this and returns the instance that calls it.
  static std::unique_ptr<TankFmu> create(Kind kind, std::string instance_name, const char* token, Logger logger,
                                         const std::filesystem::path& resources = {});
  // As create(), in this process whatever the start file says (the
  // contained FMU's child).
  static std::unique_ptr<TankFmu> create_here(Kind kind, std::string instance_name, const char* token, Logger logger,
                                              const std::filesystem::path& resources = {});
  virtual ~TankFmu();
  TankFmu(const TankFmu&) = delete;
  TankFmu& operator=(const TankFmu&) = delete;

  Kind kind() const { return kind_; }
  Mode mode() const { return mode_; }
  const fmu_model::FmuModel& description() const { return description_; }

  // Logs `message` as an error and returns FmiStatus::error. An error in a
  // mode other than instantiation puts the instance into Mode::failed, from
  // which only reset, a saved state, the getters and freeing lead.
  virtual FmiStatus fail(const std::string& message, errors::Kind kind = errors::Kind::bad_input);
  // FmiStatus::ok when the instance is in one of `modes`, else fail() naming
  // `function` and the mode.
  // Inline: every call checks its mode, and most find it right.
  FmiStatus require_mode(const char* function, std::initializer_list<Mode> modes) {
    for (const Mode m : modes)
      if (m == mode_) return FmiStatus::ok;
    return wrong_mode(function);
  }

  virtual FmiStatus enter_initialization(double start_time, bool stop_time_defined, double stop_time);
  // To event mode (Model Exchange, or Co-Simulation with `event_mode_used`)
  // or step mode. The module's assertion and the parameters' physical
  // meaning are checked here.
  virtual FmiStatus exit_initialization(bool event_mode_used = false);
  virtual FmiStatus enter_event_mode();
  virtual FmiStatus enter_continuous_time_mode();
  virtual FmiStatus enter_step_mode();
  virtual FmiStatus terminate();
  virtual FmiStatus reset();

  virtual FmiStatus get(std::span<const std::uint32_t> references, std::span<double> values);
  virtual FmiStatus set(std::span<const std::uint32_t> references, std::span<const double> values);

  // Model Exchange.
  virtual FmiStatus set_time(double time);
  virtual FmiStatus set_states(std::span<const double> states);
  virtual FmiStatus get_states(std::span<double> states);
  virtual FmiStatus get_derivatives(std::span<double> derivatives);
  virtual FmiStatus get_event_indicators(std::span<double> indicators);
  virtual FmiStatus get_nominals(std::span<double> nominals);
  // Puts a level that fell below 0 back at 0; `values_changed` says whether it did.
  virtual FmiStatus update_discrete_states(bool& values_changed);
  virtual FmiStatus completed_integrator_step(bool& enter_event_mode);

  // Co-Simulation: from `time` (the current time) to time + step.
  virtual FmiStatus do_step(double time, double step, double& last_successful_time);

  // d(unknowns)/d(knowns)·seed, from the module's derivatives callback.
  virtual FmiStatus directional_derivative(std::span<const std::uint32_t> unknowns,
                                           std::span<const std::uint32_t> knowns, std::span<const double> seed,
                                           std::span<double> sensitivity);

  // Saved states: opaque to the caller, owned by this instance's code.
  struct Saved;
  virtual FmiStatus save_state(Saved*& state);
  virtual FmiStatus restore_state(const Saved* state);
  static void free_state(Saved* state);
  FmiStatus serialized_size(const Saved* state, std::size_t& size);
  FmiStatus serialize(const Saved* state, std::span<std::uint8_t> bytes);
  FmiStatus deserialize(std::span<const std::uint8_t> bytes, Saved*& state);
  // The serialised form of a state, and a new state read back from one, for
  // free_state() (std::runtime_error when the bytes are not one of this
  // FMU's).
  static std::vector<std::uint8_t> serial_form(const Saved& state);
  Saved* read_serial_form(std::span<const std::uint8_t> bytes) const;
  // The standards' forms: the new state replaces (and frees) one the caller
  // hands back in `place`; null `place` is an error.
  FmiStatus save_state_into(void** place);
  FmiStatus deserialize_into(std::span<const std::uint8_t> bytes, void** place);

  // Runs `body` (returning FmiStatus), reporting any exception it lets out as
  // an error: the C functions never throw.
  template <typename Body>
  FmiStatus guarded_call(Body&& body) {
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

 protected:
  struct Model;
  struct Run;
  TankFmu(Kind kind, std::string name, Logger logger);
  // What create() does once the start file is read: checks the token and
  // the module file, loads and declares the module.
  static std::unique_ptr<TankFmu> load_here(std::unique_ptr<TankFmu> fmu, const char* token);
  static std::unique_ptr<TankFmu> create(Kind kind, std::string instance_name, const char* token, Logger logger,
                                         const std::filesystem::path& resources, bool here);
  void log(FmiStatus status, const char* category, const std::string& message) const;
  // Logs that the function may not be called in this mode; FmiStatus::error.
  FmiStatus wrong_mode(const char* function);
  void start_values();
  // The tank of the current parameters; throws what building it throws.
  const Model& model();
  // Throws, in vorsa simulate's words, what it refuses of a run from the
  // current time, level, inflows and parameters: a stepped run's start
  // (tank::Stepper) is made and checked, nothing integrated.
  void require_runnable();
  // Drops the tank (and the run integrating it): the parameters changed.
  void drop_tank();
  // The flow and derivative at the current level and inflows (cached).
  void evaluate();
  double flow_at(const tank::Tank& tank, double level);
  // The level's scale from the current start values (tank::level_nominal).
  double nominal_of_start();
  // Model Exchange's event indicator. Draining, the level: it falls through
  // 0 where the tank runs empty. Empty, the level less fill_level(): it is
  // negative while the net inflow keeps the tank empty (never identically
  // 0) and rises through 0 once the tank fills.
  double indicator() const;
  double fill_level() const;

  Kind kind_;
  std::string name_;
  Logger logger_;
  bool logging_on_ = true;
  bool log_errors_ = true;  // the categories, when logging is on
  bool log_events_ = true;
  bool event_mode_used_ = false;
  fmu_model::FmuModel description_;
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
  bool empty_ = false;    // Model Exchange: the tank ran empty (see indicator())
  double nominal_ = 1.0;  // the level's nominal, fixed at initialization

  std::unique_ptr<Model> model_;
  std::unique_ptr<Run> run_;
};

}  // namespace vorsa::fmu
