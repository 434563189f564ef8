#include "session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "carried_declaration.h"
#include "contained.h"
#include "contained_run.h"
#include "declaration.h"
#include "inputs.h"
#include "physical.h"
#include "probe.h"
#include "tank.h"
#include "tank_runs.h"

namespace vorsa::session {

struct Described {
  nlohmann::json description;
  std::optional<std::string> refusal;
};

namespace {}  // namespace
}  // namespace vorsa::session

// What the child that describes a module hands back: the description (its
// JSON text exactly as dump() writes it), or the loader's or the declaration
// model's refusal.
template <>
struct vorsa::contain::Codec<vorsa::session::Described> {
  static void write(ResultWriter& w, const session::Described& d) {
    w.integer(d.refusal ? 1 : 0);
    if (d.refusal)
      w.text(*d.refusal);
    else
      w.text(d.description.dump());
  }
  static session::Described read(ResultReader& r) {
    session::Described d;
    if (r.integer(0, 1) == 1)
      d.refusal = r.text();
    else
      d.description = Codec<nlohmann::json>::read(r);
    return d;
  }
};

namespace vorsa::session {
namespace {

// The declaration described in a child process, contained as every vorsa
// command runs a module: a crash, a hang or an exit there ends the child, not
// this process, and is reported as vorsa reports it.
nlohmann::json describe_in_child(const std::string& path, std::chrono::milliseconds timeout,
                                 std::uint64_t memory_limit) {
  contain::Options options;
  options.time_limit = timeout;
  options.memory_limit = memory_limit;
  Described described;
  try {
    const ContainedRun contained;
    described = contain::call<Described>(
        [&] {
          fresh_host();
          Described d;
          try {
            const auto module = host::Module::open(path);
            // What this process needs of the module, so that it need not run
            // the entry point, the builder or the setup to learn it.
            auto made = declare_for_carrying(module);
            const auto description = declaration::describe_declaration(made.declaration);
            const nlohmann::json j = {{"description", declaration::to_json(description)},
                                      {"declaration", made.carried ? *made.carried : nlohmann::json()},
                                      {"unread_parameters",
                                       host::unread_parameters(made.declaration, description.parameters)}};
            d.description = j;
          } catch (const host::LoadError& e) {
            d.refusal = e.what();
          } catch (const declaration::DeclarationError& e) {
            d.refusal = e.what();
          }
          return d;
        },
        options);
  } catch (const contain::Failure& f) {
    ContainedRun::deliver_interruption(f);
    throw ModuleFailure(path + ": " + f.what());
  }
  ContainedRun::deliver_interruption();
  if (described.refusal) throw ModuleFailure(*described.refusal);
  return std::move(described.description);
}

tank::Tank make_tank(const LoadedModule& module, const host::ParameterSet& parameters) {
  try {
    return tank::open_tank(module.declaration(), parameters, module.path());
  } catch (const tank::ModelError& e) {
    throw BadInput(e.what());
  }
}

}  // namespace

namespace {

// The file's identity and its bytes, read once through one descriptor so
// that the bytes are those of the identity. Empty for what is not a regular
// file (the loader says what is wrong with it).
struct ReadModuleFile {
  FileIdentity identity;
  std::string bytes;
};

std::optional<ReadModuleFile> read_module_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ReadModuleFile out;
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.bytes.size()) {
    const ssize_t n = ::read(fd, out.bytes.data() + done, out.bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // cut short while read, or unreadable: the loader reports it
    done += static_cast<std::size_t>(n);
  }
  out.identity.device = st.st_dev;
  out.identity.inode = st.st_ino;
  out.identity.size = static_cast<std::uint64_t>(st.st_size);
  out.identity.mtime_seconds = st.st_mtim.tv_sec;
  out.identity.mtime_nanoseconds = st.st_mtim.tv_nsec;
  out.identity.content_hash = std::hash<std::string_view>{}(out.bytes);
  return out;
}

// An anonymous in-memory file holding `bytes`, to load a module from under a
// name of its own ("/proc/self/fd/N", unique while the descriptor is open).
int private_copy(const std::string& bytes) {
  const int fd = ::memfd_create("vorsa-module", MFD_CLOEXEC);
  if (fd < 0) throw ModuleFailure(fmt::format("cannot make a private copy of the module: {}", std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      throw ModuleFailure(fmt::format("cannot make a private copy of the module: {}", std::strerror(error)));
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

// The name the private copy behind `fd` is loaded under. dlopen knows a
// library by the name it was opened under and hands back the one loaded
// already for a name it has seen, and "/proc/self/fd/N" would name every
// later copy given descriptor N once this one is closed. So each load spells
// the path its own way: the bits of a number no other load of this process
// had (from the host's library: every copy of this code, in each FMU's
// binary and the Python extension, shares it), as "./" (0) and "../fd/" (1)
// steps within /proc/self/fd, all naming the same descriptor. The
// descriptor is closed once the copy is mapped.
std::string copy_name(int fd) {
  std::string name = "/proc/self/fd/";
  for (std::uint64_t k = host::next_process_number(); k != 0; k >>= 1) name += (k & 1) != 0 ? "../fd/" : "./";
  return name + std::to_string(fd);
}

// The modules loaded in this process, by file identity. Kept for the
// process's life: a module is declared once per identity however often it
// is loaded, and a module's code is never unloaded under a caller that may
// still hold one of its callbacks.
std::mutex loaded_lock;
std::map<FileIdentity, std::shared_ptr<const LoadedModule>>& loaded_modules() {
  static auto* modules = new std::map<FileIdentity, std::shared_ptr<const LoadedModule>>;  // never destroyed
  return *modules;
}

}  // namespace

namespace {
constexpr int interval_timers[3] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};
}  // namespace

IntervalTimersKept::IntervalTimersKept() {
  for (int i = 0; i < 3; ++i) {
    itimerval now{};
    was_off_[i] = ::getitimer(interval_timers[i], &now) == 0 && now.it_value.tv_sec == 0 && now.it_value.tv_usec == 0;
  }
}

IntervalTimersKept::~IntervalTimersKept() {
  for (int i = 0; i < 3; ++i)
    if (was_off_[i]) {
      const itimerval off{};
      ::setitimer(interval_timers[i], &off, nullptr);
    }
}

namespace {

// The children of this thread (not of the process's other threads: a
// subprocess another thread starts meanwhile is not among them).
std::set<pid_t> this_threads_children() {
  std::ifstream list("/proc/thread-self/children");
  std::set<pid_t> out;
  for (pid_t p; list >> p;) out.insert(p);
  return out;
}

// Module code that loading runs in this process (its initialisers, and its
// entry point and builder where the declaration cannot be carried over from
// the describing child) acts on this process: for the lifetime of the object
// its stdin is /dev/null, and when it ends the working directory, the umask,
// the signal dispositions and this thread's signal mask are back as they
// were, and a child the module forked on this thread is ended.
class LoadingKept {
 public:
  LoadingKept() : stdin_(::fcntl(0, F_DUPFD_CLOEXEC, 3)), cwd_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (stdin_ >= 0) {
      const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::close(null_fd);
      }
    }
    umask_ = ::umask(0);
    ::umask(umask_);
    for (int s = 1; s < NSIG; ++s)
      kept_[s] = s != SIGKILL && s != SIGSTOP && ::sigaction(s, nullptr, &actions_[s]) == 0;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    children_ = this_threads_children();
  }
  ~LoadingKept() {
    for (const pid_t p : this_threads_children())
      if (!children_.contains(p)) {
        ::kill(p, SIGKILL);
        while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
    for (int s = 1; s < NSIG; ++s)
      if (kept_[s]) ::sigaction(s, &actions_[s], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::umask(umask_);
    if (cwd_ >= 0) {
      (void)!::fchdir(cwd_);
      ::close(cwd_);
    }
    if (stdin_ >= 0) {
      ::dup2(stdin_, 0);
      ::close(stdin_);
    }
  }
  LoadingKept(const LoadingKept&) = delete;
  LoadingKept& operator=(const LoadingKept&) = delete;

 private:
  int stdin_, cwd_;
  mode_t umask_ = 0;
  struct sigaction actions_[NSIG] = {};
  bool kept_[NSIG] = {};
  sigset_t mask_{};
  std::set<pid_t> children_;
};

}  // namespace

LoadedModule::~LoadedModule() {
  module_.reset();  // unloaded before its copy goes, so that no later copy gets this one's name
  if (copy_fd_ >= 0) ::close(copy_fd_);
}

std::shared_ptr<const LoadedModule> LoadedModule::load(const std::string& path, std::chrono::milliseconds timeout,
                                                       std::uint64_t memory_limit) {
  if (const auto nul = path.find('\0'); nul != std::string::npos)
    throw BadInput(fmt::format("the module's path has a NUL byte at position {}: no file is named so", nul));
  // Only a path that names nothing is missing: a symlink loop, a denied
  // directory, ... are the loader's to name.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) throw MissingFile(path + ": no such file");
  auto file = read_module_file(path);
  // One load per identity at a time: a second load of the same file waits
  // for the first and gets its module.
  std::unique_lock cache(loaded_lock);
  if (file) {
    if (auto it = loaded_modules().find(file->identity); it != loaded_modules().end()) return it->second;
  }
  std::shared_ptr<LoadedModule> m(new LoadedModule);
  m->path_ = path;
  const RecordingSection section;
  const auto child = describe_in_child(path, timeout, memory_limit);
  // The one description this process holds, read back from the form the
  // child wrote it in.
  try {
    m->description_ = declaration::description_from_json(child.at("description"));
  } catch (const declaration::DeclarationError& e) {
    throw ModuleFailure(path + ": the describing process handed back a " + e.what());
  }
  std::string opened = path;
  const LoadingKept kept;
  try {
    if (file) {
      m->identity_ = file->identity;
      m->copy_fd_ = private_copy(file->bytes);
      opened = copy_name(m->copy_fd_);
    }
    m->module_ = std::make_unique<host::Module>(host::Module::open(opened));
    if (m->copy_fd_ >= 0) ::close(std::exchange(m->copy_fd_, -1));  // mapped: the copy lives on in the mapping
    std::optional<host::Declaration> carried;
    if (file && !child.at("declaration").is_null()) carried = carried_declaration(child.at("declaration"), *m->module_);
    if (carried) {
      // The same bytes as the child's: its declaration, parameter names and
      // unread parameters hold here, and the module's entry point, builder
      // and setup need not run in this process to learn them.
      m->declaration_ = std::move(*carried);
      m->names_ = m->description_.parameters;
      m->unread_ = child.at("unread_parameters").get<std::vector<std::string>>();
    } else {
      m->declaration_ = m->module_->declare();
      m->names_ = host::requested_parameter_names(m->declaration_);
      m->unread_ = host::unread_parameters(m->declaration_, m->names_);
    }
  } catch (const host::LoadError& e) {
    // The copy's name means nothing to the user: the message names the file.
    std::string message = e.what();
    if (opened != path && message.starts_with(opened)) message = path + message.substr(opened.size());
    throw ModuleFailure(message);
  }
  if (file) loaded_modules()[file->identity] = m;
  return m;
}

host::ParameterSet parameters(const LoadedModule& module, const std::vector<ParameterValue>& values,
                              bool allow_missing) {
  std::vector<std::string> assignments;
  for (const auto& v : values)
    assignments.push_back(v.name + "=" + (v.number ? fmt::format("{:a}", *v.number) : v.text));
  try {
    return inputs::gather_parameters(assignments, "", module.parameter_names(),
                                     {.allowed = allow_missing, .unread = module.unread_parameters()});
  } catch (const inputs::UsageError& e) {
    throw BadInput(e.what());
  }
}

nlohmann::json evaluate(const LoadedModule& module, const host::ParameterSet& parameters,
                        const std::vector<std::pair<std::size_t, double>>& variables, std::int32_t mode) {
  declaration::EvalPoint point;
  point.parameters = parameters;
  point.variables = variables;
  point.mode = mode;
  const RecordingSection section;
  try {
    return declaration::to_json(declaration::evaluate_module(module.module(), point), true);
  } catch (const declaration::DeclarationError& e) {
    throw BadInput(e.what());
  }
}

SolveOutcome solve(const LoadedModule& module, const host::ParameterSet& parameters, bool for_flow, double known,
                   std::optional<double> guess) {
  const EvaluationSection section;
  const auto tank = make_tank(module, parameters);
  const tank::SolveRequest request{for_flow ? tank::Unknown::flow : tank::Unknown::level, known, guess};
  tank::Solution solution;
  try {
    solution = tank::solve_tank(module.declaration(), parameters, tank, request);
  } catch (const tank::ModelError& e) {
    throw BadInput(e.what());
  }
  SolveOutcome out;
  out.component = tank.layout().component;
  out.for_flow = for_flow;
  out.variable = static_cast<int>(tank::unknown_variable(tank, request.unknown));
  out.known_variable = static_cast<int>(tank::known_variable(tank, request.unknown));
  out.known = solution.known;
  out.guess = solution.guess;
  out.result = std::move(solution.result);
  return out;
}

double planned_rows(const tank::SimulationOptions& options, const tank::Tank& tank) {
  if (!options.output_times.empty()) return static_cast<double>(options.output_times.size()) + 2.0;
  double end = options.stop_time, net = 0.0;
  for (const double q : options.inflows) net += q;
  if (!(net > 0.0))
    if (const double empty = tank::settling_time(tank, options.level0, options.inflows); empty > 0.0)
      end = std::fmin(end, 2.0 * empty);
  return std::floor(end / tank::row_interval_of(options)) + 2.0;
}

void refuse_rows_past(double rows, const RowRoom& room) {
  if (room.bytes == 0 || !(rows <= tank::max_rows + 2.0)) return;  // simulate refuses what is past max_rows
  const double bytes = rows * static_cast<double>(sizeof(tank::Sample));
  if (row_peak_copies * bytes <= static_cast<double>(room.bytes)) return;
  throw TooManyRows(
      fmt::format("the run would keep {:.0f} rows of {} bytes ({}, and up to {:g} times that while they are "
                  "collected), more "
                  "than {} ({}) holds: give a longer output interval, fewer output times or an earlier stop time",
                  rows, sizeof(tank::Sample), contain::format_bytes(static_cast<std::uint64_t>(bytes)), row_peak_copies,
                  room.name, contain::format_bytes(room.bytes)));
}

SimulateOutcome simulate(const LoadedModule& module, const host::ParameterSet& parameters,
                         const tank::SimulationOptions& options, const std::function<void()>& poll) {
  const EvaluationSection section;
  return simulate_in_child(module, parameters, options, poll);
}

SimulateOutcome simulate_in_child(const LoadedModule& module, const host::ParameterSet& parameters,
                                  const tank::SimulationOptions& options, const std::function<void()>& poll,
                                  const RowRoom& room) {
  const auto tank = make_tank(module, parameters);
  if (!options.stepped) refuse_rows_past(planned_rows(options, tank), room);
  SimulateOutcome out;
  out.component = tank.layout().component;
  out.level_variable = tank.layout().level;
  out.flow_variable = tank.layout().flow;
  out.inflow_variables = tank.layout().inflows;
  out.coefficient = tank.coefficient();
  try {
    std::vector<tank::Sample> samples;
    out.result = tank::simulate_tank(module.declaration(), parameters, tank, options, [&](const tank::Sample& sample) {
      samples.push_back(sample);
      if (poll) poll();
    });
    out.result.samples = std::move(samples);
  } catch (const tank::ModelError& e) {
    throw BadInput(e.what());
  }
  return out;
}

namespace {

// Which parameters the equations read is a property of the declaration:
// found once, at the base parameters with the varied ones 1, instead of one
// tank per parameter at every row. A declaration that is no tank there is no
// tank at any row, which each row then reports.
std::optional<std::vector<std::string>> physics_parameters(const LoadedModule& module, const host::ParameterSet& base,
                                                           const std::vector<std::string>& names) {
  host::ParameterSet probe = base;
  for (const auto& n : names) probe.set(n, 1.0);
  try {
    const tank::Tank tank(module.declaration(), probe);
    return tank::tank_parameters(module.declaration(), probe, tank, true);
  } catch (const tank::ModelError&) {
    return std::nullopt;
  }
}

void simulate_row(const LoadedModule& module, const host::ParameterSet& parameters,
                  const std::optional<std::vector<std::string>>& physics, const tank::SimulationOptions& options,
                  SweepRow& row) {
  try {
    const auto tank = make_tank(module, parameters);
    tank.require_assertion();
    try {
      if (physics)
        tank::require_physical_parameters(parameters, tank, *physics);
      else
        tank::require_physical_parameters(module.declaration(), parameters, tank, true);
    } catch (const tank::ModelError& e) {
      throw BadInput(e.what());
    }
    const auto r = tank::simulate(tank, options, [](const tank::Sample&) {});  // a sweep keeps the summary only
    row.reason = r.reason;
    row.end_time = r.end_time;
    row.final_level = r.last.level;
    row.final_flow = r.last.flow;
    row.rows = r.rows;
    row.steps = r.steps;
    row.residual_evaluations = r.residual_evaluations;
    row.jacobian_evaluations = r.jacobian_evaluations;
    row.nonlinear_iterations = r.nonlinear_iterations;
    if (r.reason == tank::StopReason::failure) {
      row.error_kind = SweepRow::ErrorKind::failure;
      row.error = tank::integration_failure(r);
    }
  } catch (const tank::AssertionFailed& e) {
    row.error_kind = SweepRow::ErrorKind::assertion;
    row.error = e.what();
    row.assertion = e.failure;
  } catch (const tank::ModelError& e) {
    row.error_kind = SweepRow::ErrorKind::bad_input;
    row.error = e.what();
  } catch (const BadInput& e) {
    row.error_kind = SweepRow::ErrorKind::bad_input;
    row.error = e.what();
  } catch (const host::LoadError& e) {
    row.error_kind = SweepRow::ErrorKind::module;
    row.error = e.what();
  }
}

// The run options of a grid's point i: `options` with the varied ones set.
void set_point_options(const GridPoints& points, std::size_t i, const tank::SimulationOptions& options,
                       tank::SimulationOptions& out) {
  const double* v = points.option_values + i * points.option_width;
  out.level0 = points.level0_column ? v[*points.level0_column] : options.level0;
  out.stop_time = points.stop_time_column ? v[*points.stop_time_column] : options.stop_time;
  out.relative_tolerance = points.rtol_column ? v[*points.rtol_column] : options.relative_tolerance;
  if (points.inflow_columns.empty()) return;
  out.inflows = options.inflows;
  for (const auto& [k, column] : points.inflow_columns) {
    if (out.inflows.size() <= k) out.inflows.resize(k + 1, 0.0);
    out.inflows[k] = v[column];
  }
}

}  // namespace

std::vector<SweepRow> simulate_rows(const LoadedModule& module, const host::ParameterSet& base,
                                    const std::vector<std::string>& names, const double* values, std::size_t rows,
                                    const tank::SimulationOptions& options, const Cancellation* cancel,
                                    const std::function<void(std::size_t)>& after_row) {
  const EvaluationSection section;
  const auto physics = physics_parameters(module, base, names);
  std::vector<SweepRow> out;
  out.reserve(rows);
  host::ParameterSet parameters = base;
  for (std::size_t i = 0; i < rows; ++i) {
    if (cancel && cancel->cancelled()) break;
    auto& row = out.emplace_back();
    for (std::size_t k = 0; k < names.size(); ++k) parameters.set(names[k], values[i * names.size() + k]);
    simulate_row(module, parameters, physics, options, row);
    if (after_row) after_row(out.size());
  }
  return out;
}

void simulate_grid(const LoadedModule& module, const host::ParameterSet& base, const GridPoints& points,
                   const tank::SimulationOptions& options, const GridSchedule& schedule, SweepRow* out,
                   unsigned char* ran, const std::function<bool(std::size_t)>& wait) {
  const EvaluationSection section;
  simulate_grid_in_child(module, base, points, options, schedule, out, ran, wait);
}

void simulate_grid_in_child(const LoadedModule& module, const host::ParameterSet& base, const GridPoints& points,
                            const tank::SimulationOptions& options, const GridSchedule& schedule, SweepRow* out,
                            unsigned char* ran, const std::function<bool(std::size_t)>& wait) {
  const auto physics = physics_parameters(module, base, points.names);
  const std::size_t rows = points.rows, width = points.names.size();
  const std::size_t threads = std::max<std::size_t>(1, std::min<std::size_t>(schedule.threads, rows));
  const bool varied_options = points.option_width > 0;

  // The position is written once per chunk, the stop flag once: apart, so
  // that claiming chunks does not slow down reading the flag at every point.
  alignas(64) std::atomic<std::size_t> next{0};
  alignas(64) std::atomic<bool> stop{false};
  std::mutex mutex;  // for what follows
  std::condition_variable woken, freed;
  std::size_t running = threads;
  std::vector<std::size_t> finished;  // the points of each chunk that finished, not yet reported
  std::size_t unreported = 0;         // chunks finished whose `wait` has not returned
  std::exception_ptr failure;

  // Chunks shrink with what is left, so that the threads end together; a
  // given chunk size is kept.
  const auto claim = [&]() -> std::pair<std::size_t, std::size_t> {
    std::size_t size = schedule.chunk;
    if (size == 0) {
      const std::size_t left = rows - std::min(rows, next.load(std::memory_order_relaxed));
      size = std::clamp<std::size_t>(left / (4 * threads), 1, 64);
    }
    const std::size_t a = std::min(rows, next.fetch_add(size, std::memory_order_relaxed));
    return {a, std::min(rows, a + size)};
  };
  const auto work = [&] {
    try {
      host::ParameterSet parameters = base;
      tank::SimulationOptions point_options = options;
      for (bool go = true; go;) {
        if (schedule.wake_on_chunks) {
          // Progress is at most a chunk per thread behind the threads: a
          // `wait` that stops the run stops it soon, however short the points.
          std::unique_lock lock(mutex);
          freed.wait(lock, [&] { return unreported < threads || stop.load(std::memory_order_relaxed); });
        }
        const auto [a, b] = claim();
        if (a >= b) break;
        std::size_t i = a;
        for (; i < b; ++i) {
          if (stop.load(std::memory_order_relaxed) || (schedule.cancel && schedule.cancel->cancelled())) break;
          for (std::size_t k = 0; k < width; ++k) parameters.set(points.names[k], points.values[i * width + k]);
          if (varied_options) set_point_options(points, i, options, point_options);
          simulate_row(module, parameters, physics, point_options, out[i]);
          ran[i] = 1;
          if (schedule.finished_point) schedule.finished_point(i, out[i]);
        }
        go = i == b;
        if (i > a) {
          const std::lock_guard lock(mutex);
          finished.push_back(i - a);
          ++unreported;
        }
        if (schedule.wake_on_chunks) woken.notify_one();
      }
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!failure) failure = std::current_exception();
      stop.store(true, std::memory_order_relaxed);
      freed.notify_all();
    }
    const std::lock_guard lock(mutex);
    --running;
    woken.notify_all();
  };

  {
    std::vector<std::jthread> pool;
    try {
      pool.reserve(threads);
      for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
      // `wait` once per finished chunk, and at least every poll interval
      // while the threads run; none after it has returned false.
      std::size_t reported = 0;
      bool go_on = true;
      std::unique_lock lock(mutex);
      for (bool last = false; !last;) {
        woken.wait_for(lock, schedule.poll, [&] { return running == 0 || !finished.empty(); });
        last = running == 0;
        std::vector<std::size_t> chunks;
        chunks.swap(finished);
        lock.unlock();
        if (chunks.empty() && !last && go_on) go_on = wait(reported);
        for (const auto c : chunks) {
          reported += c;
          if (go_on) go_on = wait(reported);
          const std::lock_guard relock(mutex);
          if (!go_on) stop.store(true, std::memory_order_relaxed);
          --unreported;
          freed.notify_all();
        }
        lock.lock();
        if (!go_on) stop.store(true, std::memory_order_relaxed);
      }
    } catch (...) {
      {
        const std::lock_guard lock(mutex);
        stop.store(true, std::memory_order_relaxed);
        freed.notify_all();
      }
      throw;  // the threads are joined on the way out
    }
  }
  if (failure) std::rethrow_exception(failure);
}

BoundModule::BoundModule(std::shared_ptr<const LoadedModule> module, const host::ParameterSet& parameters)
    : module_(std::move(module)), parameters_(parameters) {
  const auto& d = module_->declaration();
  const auto& described = module_->description();
  variable_count_ = described.variable_count;
  for (const auto& name : module_->parameter_names()) {
    const double* given = parameters_.find(name);
    values_.emplace_back(name, given ? *given : 0.0);
  }
  // The described callbacks in the order of the forms: each equation's
  // methods, then its param methods, then the group slots.
  const auto add = [&](const declaration::Callback& c, int equation, bool param) {
    Output o;
    o.equation = equation;
    o.param = param;
    o.slot = c.slot;
    o.role = c.role;
    o.bytes = std::min(c.bytes, host::probe_buffer_size);
    o.callback = d.callback_at(equation, o.slot, param);
    outputs_.push_back(o);
  };
  equation_count_ = described.equations.size();
  for (const auto& e : described.equations) {
    const int index = static_cast<int>(e.index);
    for (const auto& c : e.methods) add(c, index, false);
    for (const auto& c : e.param_methods) add(c, index, true);
  }
  for (const auto& c : described.group_slots) add(c, -1, false);
  const EvaluationSection section;
  instance_ = std::make_unique<host::Instance>(d, parameters_);
}

BoundModule::~BoundModule() {
  const EvaluationSection section;  // the cleanup's free stays out of a declaration's record
  instance_.reset();
}

std::size_t BoundModule::evaluate_range(const double* variables, std::size_t begin, std::size_t end,
                                        const std::int32_t* modes, bool one_mode,
                                        const std::vector<unsigned char*>& out, const Cancellation* cancel) const {
  // The buffers the probes used: variables and integers as long as any index
  // a callback may read, and room for whatever a callback writes.
  std::vector<double> x(std::max(variable_count_, host::CallbackProber::probe_variables), 0.0);
  std::vector<std::int32_t> integers(host::CallbackProber::probe_integers, 0);
  alignas(16) std::array<unsigned char, host::probe_buffer_size> buffer;
  const method_input input = host::lay_out_input(x, integers, instance_->block());
  const host::InPhase in_callbacks(host::Phase::callback);
  std::size_t i = begin;
  for (; i < end; ++i) {
    if (cancel && (i & 1023) == 0 && cancel->cancelled()) break;
    std::copy_n(variables + i * variable_count_, variable_count_, x.begin());
    integers[0] = modes[one_mode ? 0 : i];
    for (std::size_t k = 0; k < outputs_.size(); ++k) {
      const auto& o = outputs_[k];
      if (!o.callback || o.bytes == 0) continue;
      {
        const host::FpControlKept kept;
        o.callback(&input, buffer.data());
      }
      std::memcpy(out[k] + i * o.bytes, buffer.data(), o.bytes);
    }
  }
  return i;
}

std::size_t BoundModule::evaluate(const double* variables, std::size_t points, const std::int32_t* modes, bool one_mode,
                                  const std::vector<unsigned char*>& out, const Cancellation* cancel) const {
  // Callbacks are reentrant (the host may call any of them on any thread at
  // once, on distinct buffers): many points are cut into one range per
  // thread, each writing its own rows of the outputs.
  constexpr std::size_t points_per_thread = 16384;
  if (points <= points_per_thread) return evaluate_range(variables, 0, points, modes, one_mode, out, cancel);
  static const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());  // reads /sys: once
  const std::size_t threads =
      std::min<std::size_t>({cpus, max_evaluation_threads, (points + points_per_thread - 1) / points_per_thread});
  std::vector<std::size_t> done(threads);
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        const std::size_t begin = points * t / threads, end = points * (t + 1) / threads;
        done[t] = evaluate_range(variables, begin, end, modes, one_mode, out, cancel) - begin;
      });
  }
  // A cancelled run keeps the leading points every range finished.
  std::size_t finished = 0;
  for (std::size_t t = 0; t < threads; ++t) {
    const std::size_t begin = points * t / threads, end = points * (t + 1) / threads;
    finished += done[t];
    if (begin + done[t] < end) break;
  }
  return finished;
}

TankRoles tank_roles(const LoadedModule& module) {
  const EvaluationSection section;
  host::ParameterSet ones;
  for (const auto& name : module.parameter_names()) ones.set(name, 1.0);
  TankRoles roles;
  roles.layout = make_tank(module, ones).layout();
  for (const auto& p : tank::tank_parameter_roles(module.declaration(), ones)) {
    const char* role = p.role == tank::ParameterRole::tank_area      ? "tank_area"
                       : p.role == tank::ParameterRole::opening_area ? "opening_area"
                       : p.role == tank::ParameterRole::gravity      ? "gravity"
                                                                     : nullptr;
    if (role) roles.parameters.emplace_back(p.name, role);
  }
  return roles;
}

std::string stop_reason_name(tank::StopReason reason) { return tank::stop_reason_name(reason); }

}  // namespace vorsa::session
