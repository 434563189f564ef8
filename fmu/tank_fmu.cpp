#include "tank_fmu.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <csignal>
#include <cstring>
#include <optional>

#include "contain.h"
#include "contained_fmu.h"
#include "host.h"
#include "integrate.h"
#include "loader.h"
#include "newton.h"
#include "physical.h"
#include "probe.h"
#include "rules.h"
#include "session.h"
#include "tank.h"

namespace vorsa::fmu {

using fmu_model::VariableRole;

namespace {

// Two times that differ by at most a few units in the last place: an
// importer's sum of steps and the FMU's own.
bool within_ulps(double a, double b) {
  constexpr double ulps = 4.0;
  return std::fabs(a - b) <= ulps * DBL_EPSILON * std::fmax(std::fabs(a), std::fabs(b));
}

// Whether a Co-Simulation run made with the inflows `run` goes on under the
// inflows set now: each within a few units in the last place of the run's.
// A master that interpolates an input holding one value q sets
// (1 - w)·q + w·q, which differs from q in its last bits at almost every
// step; a new integration at each of them adds its start-up error to the
// level, step after step, far beyond the run's bound, for an inflow that
// differs from the run's by less than the rounding of its own sum. The run's
// inflows, not the last ones set, are the reference, so that an input that
// drifts by a unit a step still starts a new run within a few steps.
bool same_inflows(const std::vector<double>& run, const std::vector<double>& set) {
  if (run.size() != set.size()) return false;
  for (std::size_t i = 0; i < run.size(); ++i)
    if (!within_ulps(run[i], set[i])) return false;
  return true;
}

const char* mode_name(Mode mode) {
  switch (mode) {
    case Mode::instantiated:
      return "instantiated";
    case Mode::initialization:
      return "initialization mode";
    case Mode::event:
      return "event mode";
    case Mode::continuous_time:
      return "continuous-time mode";
    case Mode::step:
      return "step mode";
    case Mode::terminated:
      return "terminated";
    case Mode::failed:
      return "the failed state (after an error)";
  }
  return "?";
}

// The FMU's binary in the archive, as the binary the importer loaded says
// (vorsa_fmu_bind); else the file this code was loaded from.
std::string& bound_binary() {
  static std::string path;
  return path;
}

std::filesystem::path own_file() {
  if (!bound_binary().empty()) return bound_binary();
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&own_file), &info) == 0 || !info.dli_fname)
    throw std::runtime_error("cannot find the FMU's own binary (dladdr)");
  return info.dli_fname;
}

// The start file: in the resources folder the importer names, else in the
// archive's resources/ (binaries/<platform>/ is two folders down).
std::filesystem::path start_file_path(const std::filesystem::path& resources, const std::filesystem::path& binary) {
  const auto name = fmu_model::start_file_name(binary.stem().string());
  std::error_code ec;
  if (!resources.empty() && std::filesystem::is_regular_file(resources / name, ec)) return resources / name;
  return binary.parent_path() / ".." / ".." / "resources" / name;
}

}  // namespace

// The model binary is loaded by the binary the importer loaded, which names
// itself here before any instance is made.
extern "C" __attribute__((visibility("default"))) void vorsa_fmu_bind(const char* binary) {
  if (binary) bound_binary() = binary;
}

// The module as the session loaded it (once per process and module file,
// whatever number of instances use it) and one parameter block of the
// current parameters.
struct TankFmu::Model {
  std::shared_ptr<const session::LoadedModule> module;
  host::ParameterSet parameters;
  std::unique_ptr<tank::Tank> tank;
  bool checked = false;  // the assertion holds and the parameters are physical

  const host::Declaration& declaration() const { return module->declaration(); }
  ~Model() {
    const session::EvaluationSection section;  // the cleanup's free stays out of a declaration's record
    tank.reset();
  }
};

// A Co-Simulation run: one IDA integration from (t0, level0) with constant
// inflows, stepped to the communication points as they come, whatever their
// spacing. Its rows, the times Stepper::at() takes as rows, are every
// `interval` (the run's first step), as vorsa simulate's with that output
// interval; it ends at the stop time given at initialization, or never.
// A point before the one the stepper reached (a restored state's) is made
// again from the run's start: IDA's steps do not depend on the points asked
// for, so the same call gives the same bits.
struct TankFmu::Run {
  double t0 = 0.0, level0 = 0.0, interval = 0.0, length = 0.0;  // length: +infinity without a stop time
  std::vector<double> inflows;
  const tank::Tank* tank = nullptr;  // the tank of the current parameters: a new tank drops the run
  std::unique_ptr<tank::Stepper> stepper;
  double reached = 0.0;            // the point the stepper was last asked for
  double level = 0.0, flow = 0.0;  // the tank there

  bool same(const Run& other) const {
    return t0 == other.t0 && level0 == other.level0 && interval == other.interval && length == other.length &&
           inflows == other.inflows;
  }

  // A fresh stepper at the run's start.
  void start() {
    tank::SimulationOptions options;
    options.level0 = level0;
    options.inflows = inflows;
    options.stop_time = length;
    options.output_interval = interval;
    options.start_time = t0;
    options.stepped = true;
    stepper = std::make_unique<tank::Stepper>(*tank, std::move(options));
    reached = t0;
    level = level0;
    flow = 0.0;
  }

  // The stepper on to `t`; past the row where the tank ran empty it stays
  // empty. Throws where IDA failed.
  void advance(double t) {
    const tank::Sample* row = stepper->at(t);
    if (row) {
      level = row->level;  // the empty row, where the tank ran empty before t, is (0, 0)
      flow = row->flow;
    } else if (stepper->result().reason == tank::StopReason::empty) {
      level = 0.0;
      flow = 0.0;
    } else {
      throw tank::ModelError(stepper->result().reason == tank::StopReason::failure
                                 ? stepper->result().message
                                 : fmt::format("the run from t = {} has ended before t = {}", t0, t));
    }
    reached = t;
  }

  // The tank at `t`, a step from `from`, a point of this run (the FMU's time).
  void to(double from, double t) {
    if (stepper && t == reached && from < t) return;  // a step made again after a restore
    if (!stepper || from < reached) start();
    // IDA's first step follows from the first point asked for: the run's
    // first step, as it was made.
    if (reached == t0 && from > t0) advance(t0 + interval);
    if (from > reached) advance(from);
    advance(t);
  }
};

// What a saved state holds. The run's rows are not kept: a run is known by
// its start, and restoring a state of a run that is not the current one, or
// at a point before where the current one is, makes it again, to the same
// bits.
struct TankFmu::Saved {
  std::string token;
  Mode mode = Mode::instantiated;
  double time = 0.0, level = 0.0, start_time = 0.0, stop_time = 0.0;
  bool stop_time_defined = false;
  std::vector<double> parameters, inflows;
  double flow = 0.0;  // the flow there, when it is a run's (flow_from_row)
  bool flow_from_row = false;
  bool empty = false;  // Model Exchange: the tank is in its empty mode
  double nominal = 1.0;
  bool has_run = false;
  double run_t0 = 0.0, run_level0 = 0.0, run_interval = 0.0, run_length = 0.0;
  std::vector<double> run_inflows;
};

namespace {

// The options lib/'s messages name, as the FMU's user meets them: those of
// the export that made it, and the limits the FMU keeps.
constexpr errors::OptionSpelling fmu_options{{
    {errors::Option::allow_missing, "when the FMU is exported: vorsa fmu --allow-missing"},
    {errors::Option::memory_limit, "the FMU's memory limit for the module"},
    {errors::Option::timeout, "the FMU's time limit for each call into the module"},
    {errors::Option::run_timeout, "the FMU's time limit for a run"},
    {errors::Option::fmi_version, "the FMI version"},
    {errors::Option::output_file, "the output file"},
}};

}  // namespace

TankFmu::TankFmu(Kind kind, std::string name, Logger logger)
    : kind_(kind), name_(std::move(name)), logger_(std::move(logger)) {
  [[maybe_unused]] static const bool spelled = (errors::set_option_spelling(fmu_options), true);
}

TankFmu::~TankFmu() = default;

void TankFmu::log(FmiStatus status, const char* category, const std::string& message) const {
  if (!logging_on_ || !logger_) return;
  if (!(std::strcmp(category, log_events) == 0 ? log_events_ : log_errors_)) return;
  logger_(status, category, message);
}

void TankFmu::set_logging(bool on, std::span<const char* const> categories) {
  bool errors = categories.empty(), events = categories.empty();
  for (const char* c : categories) {
    const std::string name = c ? c : "";
    if (name == log_error)
      errors = true;
    else if (name == log_events)
      events = true;
    else
      throw std::invalid_argument(fmt::format("there is no log category '{}'", name));
  }
  logging_on_ = on;
  log_errors_ = errors;
  log_events_ = events;
}

FmiStatus TankFmu::fail(const std::string& message, errors::Kind kind) {
  const FmiStatus status = status_of(kind);
  log(status, log_error, fmt::format("{}: {}", name_, message));
  if (mode_ != Mode::instantiated && mode_ != Mode::failed) {
    mode_before_failure_ = mode_;
    mode_ = Mode::failed;
  }
  return status;
}

FmiStatus TankFmu::wrong_mode(const char* function) {
  const Mode was = mode_;
  // A call in the wrong mode changes nothing: the instance stays where it is.
  log(FmiStatus::error, log_error, fmt::format("{}: {} may not be called in {}", name_, function, mode_name(was)));
  return FmiStatus::error;
}

std::unique_ptr<TankFmu> TankFmu::create(Kind kind, std::string instance_name, const char* token, Logger logger,
                                         const std::filesystem::path& resources) {
  return create(kind, std::move(instance_name), token, std::move(logger), resources, false);
}

std::unique_ptr<TankFmu> TankFmu::create_here(Kind kind, std::string instance_name, const char* token, Logger logger,
                                              const std::filesystem::path& resources) {
  return create(kind, std::move(instance_name), token, std::move(logger), resources, true);
}

std::unique_ptr<TankFmu> TankFmu::create(Kind kind, std::string instance_name, const char* token, Logger logger,
                                         const std::filesystem::path& resources, bool here) {
  std::unique_ptr<TankFmu> fmu(new TankFmu(kind, instance_name, logger));
  try {
    if (!token) {
      fmu->fail("the instantiation token is null");
      return nullptr;
    }
    const auto binary = own_file();
    const auto directory = binary.parent_path();
    const auto start_path = start_file_path(resources, binary);
    fmu->description_ = fmu_model::parse_start_file(fmu_model::read_file(start_path));
    if (fmu->description_.token != token) {
      fmu->fail(
          fmt::format("the instantiation token '{}' is not this FMU's '{}': it was made for another build of the "
                      "module",
                      token, fmu->description_.token));
      return nullptr;
    }
    // A contained FMU's module runs in a child that makes this instance
    // there; this process never loads it.
    if (fmu->description_.contained && !here)
      return ContainedFmu::start(kind, std::move(instance_name), std::move(logger), std::move(fmu->description_), token,
                                 resources, binary);
    fmu->module_path_ = (directory / fmu->description_.module_file).string();
    const auto actual = fmu_model::token_of(fmu_model::read_file(fmu->module_path_));
    if (actual != fmu->description_.token) {
      fmu->fail(fmt::format("the module file '{}' has changed since the FMU was made (its bytes give {}, not {})",
                            fmu->module_path_, actual, fmu->description_.token));
      return nullptr;
    }
    fmu->start_values();
    auto model = std::make_unique<Model>();
    try {
      // Declared in a contained child first, as every face reads a module:
      // one that crashes or hangs there fails the instantiation, not the
      // importer. A signal that ends the child goes to the importer's own
      // handlers once they are back.
      contain::set_signal_mode(contain::SignalMode::report);
      model->module = session::LoadedModule::load(fmu->module_path_);
    } catch (const session::Interrupted& e) {
      fmu->fail(e.what());
      ::raise(e.signal);
      return nullptr;
    }
    // The start file carries the parameters the description shows first:
    // the same names, in another order.
    auto names = model->module->parameter_names();
    std::vector<std::string> expected;
    for (const auto& p : fmu->description_.parameters) expected.push_back(p.name);
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    if (names != expected) {
      fmu->fail(
          fmt::format("the module asks for {} parameters, not the {} this FMU carries", names.size(), expected.size()));
      return nullptr;
    }
    fmu->model_ = std::move(model);
    return fmu;
  } catch (const std::exception& e) {
    fmu->fail(e.what());
    return nullptr;
  }
}

void TankFmu::start_values() {
  parameters_.clear();
  for (const auto& p : description_.parameters) parameters_.push_back(p.start);
  inflows_ = description_.inflows;
  level_ = description_.level0;
  time_ = start_time_ = 0.0;
  stop_time_ = 0.0;
  stop_time_defined_ = false;
  evaluated_ = false;
  flow_from_row_ = false;
  flow_ = 0.0;
  empty_ = false;
  nominal_ = 1.0;
  run_.reset();
}

double TankFmu::nominal_of_start() { return tank::level_nominal(*model().tank, level_, inflows_); }

double TankFmu::fill_level() const { return fill_fraction * nominal_; }

double TankFmu::indicator() const { return empty_ ? level_ - fill_level() : level_; }

const TankFmu::Model& TankFmu::model() {
  auto& m = *model_;
  if (!m.tank) {
    host::ParameterSet set;
    for (std::size_t i = 0; i < parameters_.size(); ++i) set.set(description_.parameters[i].name, parameters_[i]);
    const session::EvaluationSection section;
    m.parameters = set;
    try {
      m.tank = std::make_unique<tank::Tank>(m.declaration(), m.parameters);
    } catch (const tank::ModelError& e) {
      throw tank::ModelError(tank::not_a_tank(description_.module_file, e));
    }
    m.checked = false;
  }
  if (!m.checked) {
    m.tank->require_assertion();
    // Finding the parameters the equations read makes parameter blocks.
    const session::EvaluationSection section;
    tank::require_physical_parameters(m.declaration(), m.parameters, *m.tank, true);
    m.checked = true;
  }
  return m;
}

void TankFmu::drop_tank() {
  run_.reset();  // its stepper integrates this tank
  const session::EvaluationSection section;
  model_->tank.reset();
}

double TankFmu::flow_at(const tank::Tank& tank, double level) {
  if (!(level > 0.0)) return 0.0;  // an empty tank has no outflow
  // Newton from the last flow, which an integrator's next level is near;
  // the full solve where that finds no answer, to find one or say why.
  double flow = 0.0;
  if (tank::warm_flow(tank, level, flow_, flow)) return flow;
  const auto r =
      tank::solve_equation0(tank, tank::Unknown::flow, level, tank::scaled_start(tank, tank::Unknown::flow, level));
  if (!r.converged) throw tank::ModelError(fmt::format("no flow solves equation 0 at level {}: {}", level, r.message));
  return r.value;
}

void TankFmu::evaluate() {
  if (evaluated_) return;
  const auto& tank = *model().tank;
  // After a Co-Simulation step the flow is the run's row.
  const double q = flow_from_row_ ? flow_ : flow_at(tank, level_);
  double d = tank.balance(level_, q, inflows_) / tank.coefficient();
  // An empty tank loses nothing more; it fills when more flows in than out.
  if (!(level_ > 0.0) && d < 0.0) d = 0.0;
  if (!std::isfinite(q) || !std::isfinite(d))
    throw tank::ModelError(fmt::format("the flow {} or the level's rate {} at level {} is not finite", q, d, level_));
  flow_ = q;
  derivative_ = d;
  evaluated_ = true;
}

// Runs `body`, turning what the tank code throws into an error through the
// logger: the module's assertion with its message, identifier and location.
template <typename Body>
FmiStatus guarded(TankFmu& fmu, Body&& body) {
  try {
    return body();
  } catch (const tank::AssertionFailed& e) {
    return fmu.fail("the module refuses its parameters: " + tank::assertion_sentence(e.failure),
                    errors::Kind::assertion);
  } catch (const std::exception& e) {
    return fmu.fail(e.what());
  }
}

FmiStatus TankFmu::enter_initialization(double start_time, bool stop_time_defined, double stop_time) {
  if (require_mode("EnterInitializationMode", {Mode::instantiated}) != FmiStatus::ok) return FmiStatus::error;
  if (!std::isfinite(start_time)) return fail(fmt::format("the start time {} is not finite", start_time));
  if (stop_time_defined && !(stop_time > start_time && std::isfinite(stop_time)))
    return fail(fmt::format("the stop time {} is not finite and after the start time {}", stop_time, start_time));
  start_time_ = time_ = start_time;
  stop_time_defined_ = stop_time_defined;
  stop_time_ = stop_time;
  mode_ = Mode::initialization;
  return FmiStatus::ok;
}

void TankFmu::require_runnable() {
  tank::SimulationOptions options;
  options.level0 = level_ > 0.0 ? level_ : 0.0;
  options.inflows = inflows_;
  options.start_time = time_;
  options.stop_time = stop_time_defined_ ? stop_time_ - time_ : HUGE_VAL;
  options.output_interval = stop_time_defined_ ? options.stop_time : 1.0;
  options.stepped = true;
  const tank::Stepper run(*model().tank, std::move(options));
}

FmiStatus TankFmu::exit_initialization(bool event_mode_used) {
  if (require_mode("ExitInitializationMode", {Mode::initialization}) != FmiStatus::ok) return FmiStatus::error;
  return guarded(*this, [&] {
    model();
    require_runnable();
    evaluate();
    nominal_ = nominal_of_start();
    empty_ = !(level_ > 0.0);
    mode_ = kind_ == Kind::model_exchange || event_mode_used ? Mode::event : Mode::step;
    return FmiStatus::ok;
  });
}

FmiStatus TankFmu::enter_event_mode() {
  if (require_mode("EnterEventMode", {Mode::continuous_time, Mode::event}) != FmiStatus::ok) return FmiStatus::error;
  mode_ = Mode::event;
  return FmiStatus::ok;
}

FmiStatus TankFmu::enter_continuous_time_mode() {
  if (require_mode("EnterContinuousTimeMode", {Mode::event}) != FmiStatus::ok) return FmiStatus::error;
  mode_ = Mode::continuous_time;
  return FmiStatus::ok;
}

FmiStatus TankFmu::enter_step_mode() {
  if (require_mode("EnterStepMode", {Mode::event}) != FmiStatus::ok) return FmiStatus::error;
  mode_ = Mode::step;
  return FmiStatus::ok;
}

FmiStatus TankFmu::terminate() {
  if (require_mode("Terminate", {Mode::event, Mode::continuous_time, Mode::step, Mode::failed}) != FmiStatus::ok)
    return FmiStatus::error;
  mode_ = Mode::terminated;
  return FmiStatus::ok;
}

FmiStatus TankFmu::reset() {
  start_values();
  drop_tank();
  model_->checked = false;
  mode_ = Mode::instantiated;
  return FmiStatus::ok;
}

FmiStatus TankFmu::get(std::span<const std::uint32_t> references, std::span<double> values) {
  if (references.size() != values.size())
    return fail(fmt::format("{} value references but room for {} values", references.size(), values.size()));
  if (!references.empty() && (!references.data() || !values.data())) return fail("a null array");
  return guarded(*this, [&] {
    for (std::size_t i = 0; i < references.size(); ++i) {
      const auto v = slot_at(description_, references[i]);
      if (!v) return fail(fmt::format("no variable has value reference {}", references[i]));
      switch (v->role) {
        case VariableRole::time:
          values[i] = time_;
          break;
        case VariableRole::level:
          values[i] = level_;
          break;
        case VariableRole::inflow:
          values[i] = inflows_[v->index];
          break;
        case VariableRole::parameter:
          values[i] = parameters_[v->index];
          break;
        case VariableRole::flow:
        case VariableRole::derivative:
          if (mode_ == Mode::instantiated)
            return fail(fmt::format("{} is calculated: it has no value before initialization",
                                    variable_at(description_, references[i])->name));
          evaluate();
          values[i] = v->role == VariableRole::flow ? flow_ : derivative_;
          break;
      }
    }
    return FmiStatus::ok;
  });
}

FmiStatus TankFmu::set(std::span<const std::uint32_t> references, std::span<const double> values) {
  if (references.size() != values.size())
    return fail(fmt::format("{} value references but {} values", references.size(), values.size()));
  if (!references.empty() && (!references.data() || !values.data())) return fail("a null array");
  const bool before_run = mode_ == Mode::instantiated || mode_ == Mode::initialization;
  // All are checked before any is set: a refused call changes nothing.
  for (std::size_t i = 0; i < references.size(); ++i) {
    const auto v = variable_at(description_, references[i]);
    if (!v) return fail(fmt::format("no variable has value reference {}", references[i]));
    const double x = values[i];
    switch (v->role) {
      case VariableRole::time:
      case VariableRole::flow:
      case VariableRole::derivative:
        return fail(fmt::format("{} cannot be set", v->name));
      case VariableRole::level:
        if (!before_run) return fail("the level is set through the continuous states once initialized");
        try {
          tank::require_initial_level(x);
        } catch (const tank::ModelError& e) {
          return fail(e.what());
        }
        break;
      case VariableRole::parameter:
        // Tunable: between steps, or in event mode.
        if (!before_run && mode_ != Mode::event && mode_ != Mode::step)
          return fail(
              fmt::format("{} is tunable in event mode or between steps, not in {}", v->name, mode_name(mode_)));
        if (!std::isfinite(x)) return fail(fmt::format("{} must be finite, not {}", v->name, x));
        break;
      case VariableRole::inflow:
        if (mode_ == Mode::terminated || mode_ == Mode::failed)
          return fail(fmt::format("{} cannot be set in {}", v->name, mode_name(mode_)));
        if (!std::isfinite(x)) return fail(fmt::format("{} must be finite, not {}", v->name, x));
        break;
    }
  }
  const auto parameters_before = parameters_;
  bool parameters_changed = false;
  for (std::size_t i = 0; i < references.size(); ++i) {
    const auto v = *slot_at(description_, references[i]);
    switch (v.role) {
      case VariableRole::level:
        level_ = values[i];
        break;
      case VariableRole::inflow:
        inflows_[v.index] = values[i];
        break;
      case VariableRole::parameter:
        if (parameters_[v.index] != values[i] || std::signbit(parameters_[v.index]) != std::signbit(values[i])) {
          parameters_[v.index] = values[i];
          parameters_changed = true;
          drop_tank();  // and with it the run: the next step starts a new one from here
        }
        break;
      default:
        break;
    }
    evaluated_ = false;
    flow_from_row_ = false;
  }
  if (before_run || !parameters_changed) return FmiStatus::ok;
  // Running, the new values keep initialization's rules at once; refused,
  // they are not taken.
  const FmiStatus status = guarded(*this, [&] {
    model();
    require_runnable();
    evaluate();
    return FmiStatus::ok;
  });
  if (status != FmiStatus::ok) {
    parameters_ = parameters_before;
    drop_tank();
  }
  return status;
}

FmiStatus TankFmu::set_time(double time) {
  if (require_mode("SetTime", {Mode::event, Mode::continuous_time}) != FmiStatus::ok) return FmiStatus::error;
  if (!std::isfinite(time)) return fail(fmt::format("the time {} is not finite", time));
  time_ = time;
  return FmiStatus::ok;
}

FmiStatus TankFmu::set_states(std::span<const double> states) {
  if (require_mode("SetContinuousStates", {Mode::continuous_time}) != FmiStatus::ok) return FmiStatus::error;
  if (states.size() != 1 || !states.data())
    return fail(fmt::format("the tank has 1 continuous state, not {}", states.size()));
  // An integrator may step a little below 0 before it finds the event; a
  // level that is not a number is refused.
  if (!std::isfinite(states[0])) return fail(fmt::format("the level {} is not finite", states[0]));
  level_ = states[0];
  evaluated_ = false;
  flow_from_row_ = false;
  return FmiStatus::ok;
}

FmiStatus TankFmu::get_states(std::span<double> states) {
  if (states.size() != 1 || !states.data())
    return fail(fmt::format("the tank has 1 continuous state, not {}", states.size()));
  if (mode_ == Mode::instantiated) return fail("GetContinuousStates before initialization");
  states[0] = level_;
  return FmiStatus::ok;
}

FmiStatus TankFmu::get_derivatives(std::span<double> derivatives) {
  if (derivatives.size() != 1 || !derivatives.data())
    return fail(fmt::format("the tank has 1 continuous state, not {}", derivatives.size()));
  if (require_mode("GetContinuousStateDerivatives",
                   {Mode::initialization, Mode::event, Mode::continuous_time, Mode::terminated}) != FmiStatus::ok)
    return FmiStatus::error;
  return guarded(*this, [&] {
    evaluate();
    derivatives[0] = derivative_;
    return FmiStatus::ok;
  });
}

FmiStatus TankFmu::get_event_indicators(std::span<double> indicators) {
  if (indicators.size() != 1 || !indicators.data())
    return fail(fmt::format("the tank has 1 event indicator, not {}", indicators.size()));
  if (require_mode("GetEventIndicators",
                   {Mode::initialization, Mode::event, Mode::continuous_time, Mode::terminated}) != FmiStatus::ok)
    return FmiStatus::error;
  indicators[0] = indicator();
  return FmiStatus::ok;
}

FmiStatus TankFmu::get_nominals(std::span<double> nominals) {
  if (nominals.size() != 1 || !nominals.data())
    return fail(fmt::format("the tank has 1 continuous state, not {}", nominals.size()));
  if (mode_ == Mode::instantiated || mode_ == Mode::initialization)
    return guarded(*this, [&] {
      nominals[0] = nominal_of_start();
      return FmiStatus::ok;
    });
  nominals[0] = nominal_;
  return FmiStatus::ok;
}

FmiStatus TankFmu::update_discrete_states(bool& values_changed) {
  if (require_mode("UpdateDiscreteStates", {Mode::event}) != FmiStatus::ok) return FmiStatus::error;
  values_changed = false;
  if (!empty_ && !(level_ > 0.0)) {
    // The level fell through 0: the tank is empty, and stays so while the
    // net inflow keeps it empty.
    if (level_ < 0.0) {
      log(FmiStatus::ok, log_events,
          fmt::format("{}: the tank ran empty at t = {}: the level {} is put at 0", name_, time_, level_));
      level_ = 0.0;
      evaluated_ = false;
      flow_from_row_ = false;
      values_changed = true;
    }
    empty_ = true;
  } else if (empty_ && level_ >= fill_level()) {
    empty_ = false;  // it fills: draining again, watched for running empty
  }
  return FmiStatus::ok;
}

FmiStatus TankFmu::completed_integrator_step(bool& enter_event_mode) {
  if (require_mode("CompletedIntegratorStep", {Mode::continuous_time}) != FmiStatus::ok) return FmiStatus::error;
  enter_event_mode = false;
  return FmiStatus::ok;
}

FmiStatus TankFmu::do_step(double time, double step, double& last_successful_time) {
  last_successful_time = time_;
  if (require_mode("DoStep", {Mode::step}) != FmiStatus::ok) return FmiStatus::error;
  if (!std::isfinite(time) || !within_ulps(time, time_))
    return fail(fmt::format("the step starts at {}, but the FMU is at t = {}", time, time_));
  if (!(step > 0.0) || !std::isfinite(step))
    return fail(fmt::format("the step size must be positive and finite, not {}", step));
  // A point within a few units in the last place of the FMU's time is it.
  double target = time_ + step;
  if (stop_time_defined_ && target > stop_time_) {
    if (!within_ulps(target, stop_time_))
      return fail(
          fmt::format("the step from t = {} by {} ends at t = {}, past the stop time {} given at "
                      "initialization",
                      time_, step, target, stop_time_));
    target = stop_time_;
  }
  if (!(target > time_)) return FmiStatus::ok;  // a step lost against the time: the FMU stays where it is
  return guarded(*this, [&]() -> FmiStatus {
    if (!run_ || !same_inflows(run_->inflows, inflows_)) {
      // A new run from here: the first, or the inflows changed. (A run's
      // tank is the current one: a new tank drops the run.)
      auto next = std::make_unique<Run>();
      next->t0 = time_;
      next->level0 = level_ > 0.0 ? level_ : 0.0;
      next->interval = step;
      next->inflows = inflows_;
      next->length = stop_time_defined_ ? stop_time_ - time_ : HUGE_VAL;
      next->tank = model().tank.get();
      run_ = std::move(next);
    }
    run_->to(time_, target);
    level_ = run_->level;
    flow_ = run_->flow;
    time_ = target;
    // The flow is the run's; the derivative follows from it when asked for.
    flow_from_row_ = true;
    evaluated_ = false;
    last_successful_time = time_;
    return FmiStatus::ok;
  });
}

FmiStatus TankFmu::directional_derivative(std::span<const std::uint32_t> unknowns,
                                          std::span<const std::uint32_t> knowns, std::span<const double> seed,
                                          std::span<double> sensitivity) {
  if (seed.size() != knowns.size() || sensitivity.size() != unknowns.size())
    return fail("the seed must have one value per known and the sensitivity one per unknown");
  if ((!unknowns.empty() && (!unknowns.data() || !sensitivity.data())) ||
      (!knowns.empty() && (!knowns.data() || !seed.data())))
    return fail("a null array");
  if (mode_ == Mode::instantiated) return fail("GetDirectionalDerivative before initialization");
  return guarded(*this, [&]() -> FmiStatus {
    evaluate();
    const auto& tank = *model().tank;
    const auto& layout = tank.layout();
    const double c = tank.coefficient();
    // dflow/dlevel along equation 0, from the module's derivatives. An
    // empty tank has no outflow at any level at or below 0: there the flow
    // does not change with the level, and where the net inflow keeps the
    // tank empty der(level) is held at 0 and changes with nothing.
    double dq_dh = 0.0;
    if (level_ > 0.0) {
      const auto d = tank.derivatives(level_, flow_);
      dq_dh = -d[0] / d[1];
    }
    const bool held = !(level_ > 0.0) && tank.balance(level_, flow_, inflows_) / c < 0.0;
    const auto& row = layout.row;
    const double row_level = row[static_cast<std::size_t>(layout.level)],
                 row_flow = row[static_cast<std::size_t>(layout.flow)];
    for (std::size_t u = 0; u < unknowns.size(); ++u) {
      const auto unknown = variable_at(description_, unknowns[u]);
      if (!unknown || (unknown->role != VariableRole::level && unknown->role != VariableRole::flow &&
                       unknown->role != VariableRole::derivative))
        return fail(
            fmt::format("value reference {} is not an unknown of the tank (level, der(level), flow)", unknowns[u]));
      double sum = 0.0;
      for (std::size_t k = 0; k < knowns.size(); ++k) {
        const auto known = variable_at(description_, knowns[k]);
        if (!known || (known->role != VariableRole::level && known->role != VariableRole::inflow))
          return fail(fmt::format("value reference {} is not a known of the tank (level, an inflow)", knowns[k]));
        if (!std::isfinite(seed[k])) return fail(fmt::format("the seed {} is not finite", seed[k]));
        double partial = 0.0;
        if (known->role == VariableRole::level) {
          if (unknown->role == VariableRole::level)
            partial = 1.0;
          else if (unknown->role == VariableRole::flow)
            partial = dq_dh;
          else if (!held)
            partial = (row_level + row_flow * dq_dh) / c;
        } else if (unknown->role == VariableRole::derivative && !held) {
          partial = row[static_cast<std::size_t>(layout.inflows[known->index])] / c;
        }
        if (seed[k] != 0.0) sum += partial * seed[k];
      }
      if (!std::isfinite(sum))
        return fail(
            fmt::format("the derivative of {} is not finite at level {} (the tank is empty)", unknown->name, level_));
      sensitivity[u] = sum;
    }
    return FmiStatus::ok;
  });
}

// ---- saved states -----------------------------------------------------------

FmiStatus TankFmu::save_state(Saved*& state) {
  auto s = std::make_unique<Saved>();
  s->token = description_.token;
  s->mode = mode_ == Mode::failed ? mode_before_failure_ : mode_;
  s->time = time_;
  s->level = level_;
  s->start_time = start_time_;
  s->stop_time = stop_time_;
  s->stop_time_defined = stop_time_defined_;
  s->parameters = parameters_;
  s->inflows = inflows_;
  s->flow = flow_;
  s->flow_from_row = flow_from_row_;
  s->empty = empty_;
  s->nominal = nominal_;
  // A run the inflows have left is not continued: the next step starts anew.
  if (run_ && same_inflows(run_->inflows, inflows_)) {
    s->has_run = true;
    s->run_t0 = run_->t0;
    s->run_level0 = run_->level0;
    s->run_interval = run_->interval;
    s->run_length = run_->length;
    s->run_inflows = run_->inflows;
  }
  state = s.release();
  return FmiStatus::ok;
}

FmiStatus TankFmu::restore_state(const Saved* s) {
  if (!s) return fail("the state is null");
  if (s->token != description_.token) return fail("the state was saved by another FMU");
  if (s->parameters.size() != parameters_.size() || s->inflows.size() != inflows_.size())
    return fail("the state does not fit this FMU");
  return guarded(*this, [&] {
    if (s->parameters != parameters_) drop_tank();
    parameters_ = s->parameters;
    inflows_ = s->inflows;
    time_ = s->time;
    level_ = s->level;
    start_time_ = s->start_time;
    stop_time_ = s->stop_time;
    stop_time_defined_ = s->stop_time_defined;
    mode_ = s->mode;
    evaluated_ = false;
    flow_ = s->flow;
    flow_from_row_ = s->flow_from_row;
    empty_ = s->empty;
    nominal_ = s->nominal;
    if (!s->has_run) {
      run_.reset();
    } else {
      Run saved;
      saved.t0 = s->run_t0;
      saved.level0 = s->run_level0;
      saved.interval = s->run_interval;
      saved.length = s->run_length;
      saved.inflows = s->run_inflows;
      if (!(run_ && run_->same(saved))) {
        // Made again from its start when the next step needs it.
        auto again = std::make_unique<Run>(std::move(saved));
        again->tank = model().tank.get();
        run_ = std::move(again);
      }
    }
    if (mode_ != Mode::instantiated) evaluate();
    return FmiStatus::ok;
  });
}

void TankFmu::free_state(Saved* state) { delete state; }

FmiStatus TankFmu::save_state_into(void** place) {
  if (!place) return fail("the place for the state is null");
  Saved* saved = nullptr;
  const auto s = save_state(saved);
  if (s != FmiStatus::ok) return s;
  free_state(static_cast<Saved*>(*place));  // a state given back is overwritten
  *place = saved;
  return s;
}

FmiStatus TankFmu::deserialize_into(std::span<const std::uint8_t> bytes, void** place) {
  if (!place) return fail("the place for the state is null");
  Saved* saved = nullptr;
  const auto s = deserialize(bytes, saved);
  if (s != FmiStatus::ok) return s;
  free_state(static_cast<Saved*>(*place));
  *place = saved;
  return s;
}

namespace {

// The serialised form: a tag, the token, then fixed fields and counted
// arrays, every number as its 8 bytes.
constexpr char serial_tag[8] = {'V', 'R', 'S', 'F', 'M', 'U', '0', '2'};

struct Writer {
  std::vector<std::uint8_t> bytes;
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void text(const std::string& s) {
    u64(s.size());
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  void array(const std::vector<double>& v) {
    u64(v.size());
    for (double x : v) f64(x);
  }
};

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  std::uint64_t u64() {
    if (bytes.size() - at < 8) throw std::runtime_error("the serialised state is cut short");
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[at + static_cast<std::size_t>(i)]) << (8 * i);
    at += 8;
    return v;
  }
  double f64() { return std::bit_cast<double>(u64()); }
  std::string text() {
    const auto n = u64();
    if (n > bytes.size() - at) throw std::runtime_error("the serialised state is cut short");
    std::string s(reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    return s;
  }
  std::vector<double> array(std::size_t expected) {
    const auto n = u64();
    if (n != expected) throw std::runtime_error("the serialised state does not fit this FMU");
    std::vector<double> v;
    for (std::size_t i = 0; i < expected; ++i) v.push_back(f64());
    return v;
  }
};

}  // namespace

std::vector<std::uint8_t> TankFmu::serial_form(const Saved& s) {
  Writer w;
  w.bytes.assign(std::begin(serial_tag), std::end(serial_tag));
  w.text(s.token);
  w.u64(static_cast<std::uint64_t>(s.mode));
  w.f64(s.time);
  w.f64(s.level);
  w.f64(s.start_time);
  w.f64(s.stop_time);
  w.u64(s.stop_time_defined ? 1 : 0);
  w.array(s.parameters);
  w.array(s.inflows);
  w.f64(s.flow);
  w.u64(s.flow_from_row ? 1 : 0);
  w.u64(s.empty ? 1 : 0);
  w.f64(s.nominal);
  w.u64(s.has_run ? 1 : 0);
  w.f64(s.run_t0);
  w.f64(s.run_level0);
  w.f64(s.run_interval);
  w.f64(s.run_length);
  w.array(s.run_inflows);
  return w.bytes;
}

FmiStatus TankFmu::serialized_size(const Saved* state, std::size_t& size) {
  if (!state) return fail("the state is null");
  size = serial_form(*state).size();
  return FmiStatus::ok;
}

FmiStatus TankFmu::serialize(const Saved* state, std::span<std::uint8_t> bytes) {
  if (!state) return fail("the state is null");
  if (!bytes.data()) return fail("the buffer is null");
  const auto form = serial_form(*state);
  if (bytes.size() != form.size())
    return fail(fmt::format("the serialised state has {} bytes, not {}", form.size(), bytes.size()));
  std::copy(form.begin(), form.end(), bytes.begin());
  return FmiStatus::ok;
}

FmiStatus TankFmu::deserialize(std::span<const std::uint8_t> bytes, Saved*& state) {
  if (!bytes.data()) return fail("the serialised state is null");
  try {
    state = read_serial_form(bytes);
    return FmiStatus::ok;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

TankFmu::Saved* TankFmu::read_serial_form(std::span<const std::uint8_t> bytes) const {
  {
    if (bytes.size() < sizeof serial_tag || std::memcmp(bytes.data(), serial_tag, sizeof serial_tag) != 0)
      throw std::runtime_error("these bytes are not a serialised state of this FMU");
    Reader r{bytes, sizeof serial_tag};
    auto s = std::make_unique<Saved>();
    s->token = r.text();
    if (s->token != description_.token) throw std::runtime_error("the serialised state was saved by another FMU");
    const auto mode = r.u64();
    if (mode > static_cast<std::uint64_t>(Mode::terminated))
      throw std::runtime_error("the serialised state's mode is unknown");
    s->mode = static_cast<Mode>(mode);
    s->time = r.f64();
    s->level = r.f64();
    s->start_time = r.f64();
    s->stop_time = r.f64();
    s->stop_time_defined = r.u64() != 0;
    s->parameters = r.array(parameters_.size());
    s->inflows = r.array(inflows_.size());
    s->flow = r.f64();
    s->flow_from_row = r.u64() != 0;
    s->empty = r.u64() != 0;
    s->nominal = r.f64();
    s->has_run = r.u64() != 0;
    s->run_t0 = r.f64();
    s->run_level0 = r.f64();
    s->run_interval = r.f64();
    s->run_length = r.f64();
    s->run_inflows = r.array(s->has_run ? inflows_.size() : 0);
    if (r.at != bytes.size()) throw std::runtime_error("the serialised state has bytes past its end");
    return s.release();
  }
}

}  // namespace vorsa::fmu
