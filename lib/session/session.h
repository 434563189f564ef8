// One module in this process, as Python and the FMU's binary use it: each
// function here is one call of the code the vorsa command line runs, with
// the module, parameters and results in the form a face hands on. Nothing
// here knows about Python or the FMI, so the faces stay thin layers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contain.h"
#include "declaration.h"
#include "export.h"
#include "host.h"
#include "integrate.h"
#include "loader.h"
#include "newton.h"

namespace vorsa::session {

// What the module did: it crashed or hung while being declared, or the file
// is not a module that loads. The message is the one vorsa prints.
class ModuleFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file does not exist.
class MissingFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bad input (an unknown parameter, a variable index outside the module's
// variables, a declaration that is not a tank, an initial level below zero):
// std::invalid_argument with vorsa's message.
using BadInput = std::invalid_argument;

// The stand-in host keeps one record of declaration calls per process.
// Declaring a module and reading the parameter names a setup asks for clear
// and read that record, so they run alone, in a RecordingSection; setting up
// parameter blocks, calling callbacks and cleaning up (a simulation, a bound
// evaluation, an FMU's tank) read nothing of it, so any number of them run
// at once, each in an EvaluationSection. Children are forked under the
// unique lock too, so that no thread is inside the host (holding its mutex)
// when a child starts with a copy of it. The lock is the host's own
// (host::record_lock()), so that every copy of this code in a process (the
// Python extension, each FMU's binary) takes the same one.
// The interval timers (setitimer: real, virtual, profiling) of this
// process: one that was off when the object was made is off again when it
// ends, so that module code run in this process (loading, the one-point
// calls, a simulation in this process) cannot leave a timer whose signal
// ends the interpreter after the call has returned. A timer that was on is
// left as it is.
class IntervalTimersKept {
 public:
  IntervalTimersKept();
  ~IntervalTimersKept();
  IntervalTimersKept(const IntervalTimersKept&) = delete;
  IntervalTimersKept& operator=(const IntervalTimersKept&) = delete;

 private:
  bool was_off_[3] = {};
};

class RecordingSection {
 public:
  // Alone, with the host's record on.
  RecordingSection() : lock_(host::record_lock()), was_(host::host().recording()) { host::host().set_recording(true); }
  // The record cleared and its setting put back as found.
  ~RecordingSection() {
    host::host().clear_calls();
    host::host().set_recording(was_);
  }
  RecordingSection(const RecordingSection&) = delete;
  RecordingSection& operator=(const RecordingSection&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
  bool was_;
  IntervalTimersKept timers_;
};

class EvaluationSection {
 public:
  EvaluationSection() : lock_(host::record_lock()) {}

 private:
  std::shared_lock<std::shared_mutex> lock_;
  IntervalTimersKept timers_;
};

// The time limit of the child that declares a module, as vorsa's --timeout.
inline constexpr std::chrono::milliseconds default_load_timeout = contain::default_time_limit;

// What tells two module files apart: the file (device and inode), its size,
// its modification time and a hash of its bytes. A file rebuilt in place
// differs in at least one of them.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_seconds = 0, mtime_nanoseconds = 0;
  std::size_t content_hash = 0;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// A module loaded into this process's stand-in host. Its declaration was
// first made and described in a child process (within `timeout`), so that a
// module that crashes or hangs there fails here with ModuleFailure; the
// declaration is carried over from the child where it can be
// (carried_declaration.h), else made again here, and every later call runs
// in this process.
//
// load() declares and probes a module once per file identity and returns
// that LoadedModule to every later load of the same identity (they stay
// loaded for the life of the process). A file changed
// since (rebuilt in place, replaced by another) is a new module, loaded from
// a private copy of its bytes, so that the dynamic loader does not hand back
// the object it already has under that path.
class LoadedModule {
 public:
  // `memory_limit`: as vorsa's --memory-limit (contain::Options).
  static std::shared_ptr<const LoadedModule> load(const std::string& path,
                                                  std::chrono::milliseconds timeout = default_load_timeout,
                                                  std::uint64_t memory_limit = contain::default_memory_limit());
  ~LoadedModule();

  const std::string& path() const { return path_; }
  const FileIdentity& identity() const { return identity_; }
  // What inspect describes; its --json form is declaration::to_json of it.
  const declaration::Description& description() const { return description_; }
  const std::vector<std::string>& parameter_names() const { return names_; }
  // The names the setup asks for that no equation reads (host::unread_parameters).
  const std::vector<std::string>& unread_parameters() const { return unread_; }
  const host::Module& module() const { return *module_; }
  const host::Declaration& declaration() const { return declaration_; }

 private:
  LoadedModule() = default;
  std::string path_;
  FileIdentity identity_;
  declaration::Description description_;
  int copy_fd_ = -1;  // the private copy the module is loaded from, while it is; closed once it is mapped
  std::unique_ptr<host::Module> module_;
  host::Declaration declaration_;
  std::vector<std::string> names_, unread_;
};

// Set from any thread to stop a long run (simulate_rows, a bound
// evaluation over many points) at its next row or point: the run returns
// what it finished. Safe to share between threads.
class Cancellation {
 public:
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

// A parameter's value as the caller gave it: a double, or text read the way
// --param reads it ("0x1.8p+1", "-0.0", "nan").
struct ParameterValue {
  std::string name;
  std::optional<double> number;
  std::string text;
};

// The parameter set of --param assignments, checked against the names the
// module asks for as the command line checks them: an unknown name, or
// (unless `allow_missing`) a name the module asks for and not given, is
// BadInput naming them.
host::ParameterSet parameters(const LoadedModule& module, const std::vector<ParameterValue>& values,
                              bool allow_missing = false);

// eval --json --bits at one point.
nlohmann::json evaluate(const LoadedModule& module, const host::ParameterSet& parameters,
                        const std::vector<std::pair<std::size_t, double>>& variables, std::int32_t mode);

// What solve prints, apart from the text: the tank's variables and Newton's
// result. Throws tank::AssertionFailed when the assertion refuses the
// parameters, BadInput for a declaration that is not a tank.
struct SolveOutcome {
  std::string component;
  bool for_flow = true;
  int variable = -1, known_variable = -1;
  double known = 0.0, guess = 0.0;
  tank::NewtonResult result;
};
SolveOutcome solve(const LoadedModule& module, const host::ParameterSet& parameters, bool for_flow, double known,
                   std::optional<double> guess);

// What simulate computes, with the tank's layout.
struct SimulateOutcome {
  std::string component;
  int level_variable = -1, flow_variable = -1;
  std::vector<int> inflow_variables;
  double coefficient = 0.0;
  tank::SimulationResult result;
};
// `poll`, when given, is called after every row and may throw to end the
// run (the bindings check for Ctrl-C there). A run whose rows would not fit
// in this machine's memory is TooManyRows.
SimulateOutcome simulate(const LoadedModule& module, const host::ParameterSet& parameters,
                         const tank::SimulationOptions& options, const std::function<void()>& poll = {});

// A run that keeps its rows (simulate(), simulate_contained()) asked for
// more of them than the memory it may use holds: refused before the first
// step, the message saying how many rows and how many bytes.
class TooManyRows : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The rows a run of `tank` keeps at most: the first, one per output
// interval (or output time) up to the stop time, or, without a positive net
// inflow, up to twice the time the tank takes to run empty, and a last one.
// NaN or more than tank::max_rows for options that simulate refuses anyway.
double planned_rows(const tank::SimulationOptions& options, const tank::Tank& tank);

// The memory a run that keeps its rows may hold them in, and what it is.
struct RowRoom {
  std::uint64_t bytes = contain::physical_memory();
  std::string_view name = "this machine's memory";
};
// A vector of rows that grows holds up to three times them while it moves
// to its next capacity; on their way to the caller (the frame a child
// writes and this process reads, the arrays a face makes) the rows are in
// up to four copies at once.
inline constexpr double row_peak_copies = 4.0;

// Throws TooManyRows when `rows`, at their peak while they are collected and
// handed over, take more than the room.
void refuse_rows_past(double rows, const RowRoom& room);

// One simulation of a sweep: the summary of its result, or why it could not
// run (then `error` holds vorsa's message and `error_kind` what kind it is).
struct SweepRow {
  tank::StopReason reason = tank::StopReason::failure;
  double end_time = 0.0, final_level = 0.0, final_flow = 0.0;
  long steps = 0, residual_evaluations = 0, jacobian_evaluations = 0, nonlinear_iterations = 0;
  std::size_t rows = 0;
  enum class ErrorKind { none, bad_input, assertion, failure, module } error_kind = ErrorKind::none;
  std::string error;
  tank::AssertionFailure assertion;  // for ErrorKind::assertion: the module's message, identifier and location
};

// The simulations of `base` with `names` set to each row of `values` (row
// major, names.size() columns), one after the other on the calling thread.
// Safe to call from several threads at once. One tank is set up per row;
// which parameters the physical check needs positive is found once per call.
//
// Hooks for callers that run long sweeps: when `cancel` is set the rows not
// yet started are not run and the result holds only the finished ones (its
// size says how many); `after_row`, when given, is called with the number of
// rows finished after each row, on this thread, and may throw to stop the
// run. A simulation in progress is not cut short.
std::vector<SweepRow> simulate_rows(const LoadedModule& module, const host::ParameterSet& base,
                                    const std::vector<std::string>& names, const double* values, std::size_t rows,
                                    const tank::SimulationOptions& options, const Cancellation* cancel = nullptr,
                                    const std::function<void(std::size_t)>& after_row = {});

// The points of a grid: `names` set to each row of `values` (row major,
// names.size() columns), and the run's options a point varies, each the
// column of `option_values` (row major, option_width columns) that gives it.
struct GridPoints {
  std::vector<std::string> names;
  const double* values = nullptr;
  std::size_t rows = 0;
  const double* option_values = nullptr;
  std::size_t option_width = 0;
  std::optional<std::size_t> level0_column, stop_time_column, rtol_column;
  std::vector<std::pair<std::size_t, std::size_t>> inflow_columns;  // (inflow K, column)
};

// How simulate_grid shares the points out: `threads` threads of its own pull
// chunks of points from a shared position, `chunk` points at a time (0: by
// what is left, so that the threads end together).
struct GridSchedule {
  std::size_t threads = 1;
  std::size_t chunk = 0;
  const Cancellation* cancel = nullptr;
  std::chrono::milliseconds poll{50};  // how often `wait` is called at least
  bool wake_on_chunks = false;         // call `wait` also as each chunk finishes
  // When given, called on the thread that ran point i, as soon as out[i]
  // holds its row.
  std::function<void(std::size_t, const SweepRow&)> finished_point;
};

// The simulations of every point of a grid, as simulate_rows runs each, on
// threads of its own: point i's into out[i], and ran[i] set to 1 when it ran
// (out and ran hold points.rows each). Meanwhile `wait` is called on the
// calling thread with the number of points finished; when it returns false
// (or `cancel` is set) the points not yet started are not run. Returns when
// the threads have ended; an exception a simulation threw (other than the
// errors a row records) is thrown then.
void simulate_grid(const LoadedModule& module, const host::ParameterSet& base, const GridPoints& points,
                   const tank::SimulationOptions& options, const GridSchedule& schedule, SweepRow* out,
                   unsigned char* ran, const std::function<bool(std::size_t)>& wait);

// simulate() and simulate_grid() in a child forked under the host's lock
// (contained_simulation.h): the child's copy of the lock stays taken, and
// nothing else runs there, so these take none.
SimulateOutcome simulate_in_child(const LoadedModule& module, const host::ParameterSet& parameters,
                                  const tank::SimulationOptions& options, const std::function<void()>& poll,
                                  const RowRoom& room = {});
void simulate_grid_in_child(const LoadedModule& module, const host::ParameterSet& base, const GridPoints& points,
                            const tank::SimulationOptions& options, const GridSchedule& schedule, SweepRow* out,
                            unsigned char* ran, const std::function<bool(std::size_t)>& wait);

// Every callback of a module with its parameters bound: the setup runs once,
// then evaluate() calls each registered callback at any number of points,
// with no lock and no record, from any number of threads at once. Each
// output is read at the size the probes found when the module was loaded
// (`Output::bytes`); for the modules here that is what every call writes, so
// the values equal those of evaluate() (vorsa eval) bit for bit.
class BoundModule {
 public:
  struct Output {
    int equation = -1;   // -1: a group slot
    bool param = false;  // a param method
    int slot = 0;
    declaration::Role role = declaration::Role::none;
    std::size_t bytes = 0;
    qel_callback_fn* callback = nullptr;  // null: nothing is registered there
  };

  BoundModule(std::shared_ptr<const LoadedModule> module, const host::ParameterSet& parameters);
  ~BoundModule();
  BoundModule(const BoundModule&) = delete;
  BoundModule& operator=(const BoundModule&) = delete;

  const LoadedModule& module() const { return *module_; }
  const double* block() const { return instance_->block(); }
  const std::vector<Output>& outputs() const { return outputs_; }
  std::size_t variable_count() const { return variable_count_; }
  std::size_t equation_count() const { return equation_count_; }
  // The parameters the setup asks for, with the value it was given (+0.0
  // when none was).
  const std::vector<std::pair<std::string, double>>& parameter_values() const { return values_; }

  // Evaluates at `points` points: the variables of point i are
  // variables[i * variable_count() ...] (variables beyond variable_count() are
  // +0.0), its mode modes[i] (modes[0] for every point when `one_mode`).
  // Output k of point i goes to out[k] + i * outputs()[k].bytes. Stops early
  // when `cancel` is set; returns the number of leading points evaluated.
  // Many points run on up to max_evaluation_threads threads at once.
  std::size_t evaluate(const double* variables, std::size_t points, const std::int32_t* modes, bool one_mode,
                       const std::vector<unsigned char*>& out, const Cancellation* cancel = nullptr) const;
  static constexpr std::size_t max_evaluation_threads = 8;

 private:
  std::size_t evaluate_range(const double* variables, std::size_t begin, std::size_t end, const std::int32_t* modes,
                             bool one_mode, const std::vector<unsigned char*>& out, const Cancellation* cancel) const;
  std::shared_ptr<const LoadedModule> module_;
  host::ParameterSet parameters_;
  std::unique_ptr<host::Instance> instance_;
  std::vector<Output> outputs_;
  std::size_t variable_count_ = 0, equation_count_ = 0;
  std::vector<std::pair<std::string, double>> values_;
};

// What the tank's variables and parameters are, read as tank::Tank reads the
// declaration: the level, flow and inflow variables of its layout, and which
// of the parameters equation 0 and equation 1 read is the opening's area, g
// and the tank's area. They are told apart by how they move the tank, each
// doubled in turn from 1: the tank's area scales equation 1's coefficient of
// dlevel/dt and leaves equation 0 alone; equation 0's residual at level 0 and
// flow 1, -1/(2·g·A²), falls to a quarter for the opening and to half for g.
// A parameter that fits none of these has no role. Throws BadInput when the
// declaration is not a tank.
struct TankRoles {
  tank::TankLayout layout;
  std::vector<std::pair<std::string, std::string>> parameters;  // name, "opening_area" | "gravity" | "tank_area"
};
TankRoles tank_roles(const LoadedModule& module);

// vorsa check on one module, by the run vorsa check makes (check_run.h): the
// selected checks (ids matching one of `include`, all when empty), each in a
// child process. Returns the module's entry of check --json, the seed used
// (drawn when not given), the tally ("summary") and its sentence ("tally").
// `progress`, when set, is called with (0, the checks selected) as the checks
// begin, then after each check with the checks done and the checks selected;
// what it throws ends the run there. `timeout`, when
// given, is the time limit of each check's child instead of vorsa check's
// (which grows with `cases`); the load before them takes at most a
// contained call's default, as vorsa check's does. Each child's address
// space may grow by `memory_limit` bytes (0: no limit), as load's does.
nlohmann::json check(const std::string& path, const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude, std::optional<std::uint64_t> seed, std::int64_t cases,
                     std::int64_t threads, const std::function<void(std::size_t, std::size_t)>& progress = {},
                     std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                     std::uint64_t memory_limit = contain::default_memory_limit());

// A signal (SIGINT, SIGTERM, SIGHUP) arrived during a contained run: the
// child was killed and the scratch directory removed; the caller delivers
// `signal` under the interpreter's handlers.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int s) : std::runtime_error("interrupted by " + contain::signal_name(s)), signal(s) {}
  int signal;
};

// A run in this process went past the time limit its caller gave.
class TimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// vorsa fmu in this process's session: fmu_export::export_fmu under the
// host's lock, with Ctrl-C, SIGTERM and SIGHUP killing its child and coming
// back as Interrupted. A module fault is ModuleFailure ("MODULE: how and in
// which phase"), bad input BadInput, a write that fails OutputError.
fmu_export::ExportResult export_fmu(const fmu_export::ExportRequest& request, const std::filesystem::path& binaries);

// "stop_time", "empty", "failure", as simulate --json names them.
std::string stop_reason_name(tank::StopReason reason);

}  // namespace vorsa::session
