#include "contained_simulation.h"

#include <fmt/format.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "contained.h"
#include "contained_run.h"
#include "tank.h"

namespace vorsa::session {

// How the work in the child ended when it did not return its result: the
// errors simulate() throws for the caller, carried over to be thrown again
// here as they were there.
struct ChildError {
  enum class Kind { none, bad_input, assertion, timed_out, too_many_rows } kind = Kind::none;
  std::string text;
  tank::AssertionFailure assertion;

  [[noreturn]] void raise() const {
    if (kind == Kind::assertion) throw tank::AssertionFailed(assertion);
    if (kind == Kind::timed_out) throw TimedOut(text);
    if (kind == Kind::too_many_rows) throw TooManyRows(text);
    throw BadInput(text);
  }
};

struct ContainedSimulation {
  ChildError error;
  SimulateOutcome outcome;
};

// The errors of a grid's points, which the shared rows have no room for:
// the point, its error's text and a refused assertion's fields.
struct PointError {
  std::size_t point = 0;
  std::string text;
  tank::AssertionFailure assertion;
};
struct ContainedGrid {
  std::vector<PointError> errors;
};

}  // namespace vorsa::session

namespace {

using vorsa::contain::ResultReader;
using vorsa::contain::ResultWriter;

void write_double(ResultWriter& w, double d) { w.integer(std::bit_cast<std::int64_t>(d)); }
double read_double(ResultReader& r) { return std::bit_cast<double>(r.integer()); }

// A module asks for a few parameters; a frame that claims more is malformed.
constexpr std::int64_t max_assertion_zeros = 1 << 16;

void write_assertion(ResultWriter& w, const vorsa::tank::AssertionFailure& a) {
  w.text(a.message).text(a.identifier).text(a.location).integer(static_cast<std::int64_t>(a.zeros.size()));
  for (const auto& [name, value] : a.zeros) {
    w.text(name);
    write_double(w, value);
  }
}
vorsa::tank::AssertionFailure read_assertion(ResultReader& r) {
  vorsa::tank::AssertionFailure a;
  a.message = r.text();
  a.identifier = r.text();
  a.location = r.text();
  const auto n = r.integer(0, max_assertion_zeros);
  for (std::int64_t k = 0; k < n; ++k) {
    std::string name = r.text();
    a.zeros.emplace_back(std::move(name), read_double(r));
  }
  return a;
}

}  // namespace

template <>
struct vorsa::contain::Codec<vorsa::session::ContainedSimulation> {
  using Error = session::ChildError;
  static void write(ResultWriter& w, const session::ContainedSimulation& c) {
    w.integer(static_cast<std::int64_t>(c.error.kind));
    if (c.error.kind != Error::Kind::none) {
      w.text(c.error.text);
      write_assertion(w, c.error.assertion);
      return;
    }
    const auto& o = c.outcome;
    w.text(o.component).integer(o.level_variable).integer(o.flow_variable);
    w.integer(static_cast<std::int64_t>(o.inflow_variables.size()));
    for (const int v : o.inflow_variables) w.integer(v);
    write_double(w, o.coefficient);
    const auto& r = o.result;
    // The rows as the machine holds them: three doubles each.
    w.text(std::string_view(reinterpret_cast<const char*>(r.samples.data()), r.samples.size() * sizeof(tank::Sample)));
    for (const double d : {r.first.time, r.first.level, r.first.flow, r.last.time, r.last.level, r.last.flow})
      write_double(w, d);
    w.integer(static_cast<std::int64_t>(r.rows)).integer(static_cast<std::int64_t>(r.reason));
    for (const double d : {r.end_time, r.root_precision, r.settled_time, r.output_interval, r.level_scale, r.flow_scale,
                           r.level_tolerance, r.flow_tolerance})
      write_double(w, d);
    w.text(r.message).text(r.note);
    w.integer(r.steps).integer(r.residual_evaluations).integer(r.jacobian_evaluations).integer(r.nonlinear_iterations);
  }
  static session::ContainedSimulation read(ResultReader& r) {
    session::ContainedSimulation c;
    c.error.kind = static_cast<Error::Kind>(r.integer(0, static_cast<std::int64_t>(Error::Kind::too_many_rows)));
    if (c.error.kind != Error::Kind::none) {
      c.error.text = r.text();
      c.error.assertion = read_assertion(r);
      return c;
    }
    auto& o = c.outcome;
    o.component = r.text();
    o.level_variable = static_cast<int>(r.integer(-1, INT32_MAX));
    o.flow_variable = static_cast<int>(r.integer(-1, INT32_MAX));
    const auto inflows = r.integer(0, 1 << 20);
    for (std::int64_t k = 0; k < inflows; ++k) o.inflow_variables.push_back(static_cast<int>(r.integer(-1, INT32_MAX)));
    o.coefficient = read_double(r);
    auto& s = o.result;
    const std::string rows = r.text();
    if (rows.size() % sizeof(tank::Sample) != 0) throw MalformedResult("rows that are no whole number of samples");
    s.samples.resize(rows.size() / sizeof(tank::Sample));
    std::memcpy(s.samples.data(), rows.data(), rows.size());
    for (double* d : {&s.first.time, &s.first.level, &s.first.flow, &s.last.time, &s.last.level, &s.last.flow})
      *d = read_double(r);
    s.rows = static_cast<std::size_t>(r.integer(0, INT64_MAX));
    s.reason = static_cast<tank::StopReason>(r.integer(0, static_cast<std::int64_t>(tank::StopReason::failure)));
    for (double* d : {&s.end_time, &s.root_precision, &s.settled_time, &s.output_interval, &s.level_scale,
                      &s.flow_scale, &s.level_tolerance, &s.flow_tolerance})
      *d = read_double(r);
    s.message = r.text();
    s.note = r.text();
    s.steps = r.integer();
    s.residual_evaluations = r.integer();
    s.jacobian_evaluations = r.integer();
    s.nonlinear_iterations = r.integer();
    return c;
  }
};

template <>
struct vorsa::contain::Codec<vorsa::session::ContainedGrid> {
  static void write(ResultWriter& w, const session::ContainedGrid& g) {
    w.integer(static_cast<std::int64_t>(g.errors.size()));
    for (const auto& e : g.errors) {
      w.integer(static_cast<std::int64_t>(e.point)).text(e.text);
      write_assertion(w, e.assertion);
    }
  }
  static session::ContainedGrid read(ResultReader& r) {
    session::ContainedGrid g;
    const auto n = r.integer(0, INT64_MAX);
    for (std::int64_t k = 0; k < n; ++k) {
      auto& e = g.errors.emplace_back();
      e.point = static_cast<std::size_t>(r.integer(0, INT64_MAX));
      e.text = r.text();
      e.assertion = read_assertion(r);
    }
    return g;
  }
};

namespace vorsa::session {
namespace {

// The options of a contained simulation's child. The host's lock is held
// alone across the fork only, so that no thread of this process is inside
// the host (holding one of its locks) when the child starts with a copy of
// it; the run itself takes no lock here.
struct ChildOptions {
  std::unique_lock<std::shared_mutex> fork_lock{host::record_lock(), std::defer_lock};
  contain::Options options;
  explicit ChildOptions(const ContainedLimits& limits) {
    options.time_limit = limits.time_limit;
    options.memory_limit = limits.memory_limit;
    options.around_fork = [this](bool before) {
      if (before)
        fork_lock.lock();
      else
        fork_lock.unlock();
    };
  }
  ChildOptions(const ChildOptions&) = delete;
  ChildOptions& operator=(const ChildOptions&) = delete;
};

// A child that did not hand its result back: how, as vorsa says it, after
// the module's path.
[[noreturn]] void raise_failure(const LoadedModule& module, const contain::Failure& f) {
  const std::string text = module.path() + ": " + f.what();
  if (f.ending() == contain::Ending::timed_out) throw TimedOut(text);
  throw ModuleFailure(text);
}

// A summary of one point as the shared region holds it: SweepRow's numbers,
// and `ran` set last, once the rest is there.
struct SharedRow {
  double end_time, final_level, final_flow;
  std::int64_t rows, steps, residual_evaluations, jacobian_evaluations, nonlinear_iterations;
  std::int8_t reason, error_kind;
  std::atomic<std::uint8_t> ran;
};
// With GridSchedule::wake_on_chunks, each `wait` of the child's grid is
// handed to this process and answered before the child's threads go on, so
// that the calls of `wait` are those of the grid in this process: the child
// posts the points finished (`posted` counts the posts) and sleeps until
// `answered` is the post's number.
struct SharedHeader {
  alignas(64) std::atomic<std::uint64_t> finished{0};
  alignas(64) std::atomic<bool> stop{false};
  alignas(64) std::atomic<std::uint32_t> posted{0};
  std::atomic<std::uint64_t> posted_finished{0};
  alignas(64) std::atomic<std::uint32_t> answered{0};
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              sizeof(std::atomic<std::uint32_t>) == 4);

// Sleeps while `word` is `value`, for `timeout` at most; wakes sleepers on
// `word`. Between processes: the futex is not the process-private kind.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t value, std::chrono::microseconds timeout) {
  const timespec t{static_cast<time_t>(timeout.count() / 1000000), static_cast<long>(timeout.count() % 1000000) * 1000};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, value, &t, nullptr, 0);
}
void futex_wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

// Anonymous memory shared with the child forked after it is made.
class SharedRegion {
 public:
  explicit SharedRegion(std::size_t rows)
      : size_(sizeof(SharedHeader) + std::max<std::size_t>(rows, 1) * sizeof(SharedRow)) {
    memory_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory_ == MAP_FAILED)
      throw contain::EnvironmentError(fmt::format("cannot map {} of memory to share with the module's process: {}",
                                                  contain::format_bytes(size_), std::strerror(errno)));
    new (memory_) SharedHeader;  // the rows are zero, as mapped: none ran
  }
  ~SharedRegion() { ::munmap(memory_, size_); }
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;
  SharedHeader& header() const { return *static_cast<SharedHeader*>(memory_); }
  SharedRow* rows() const {
    return reinterpret_cast<SharedRow*>(static_cast<unsigned char*>(memory_) + sizeof(SharedHeader));
  }

 private:
  std::size_t size_;
  void* memory_;
};

}  // namespace

std::string run_time_limit_passed(std::chrono::milliseconds limit) {
  return fmt::format("the run did not end within the time limit of {} s", limit.count() / 1000.0);
}

SimulateOutcome simulate_contained(const LoadedModule& module, const host::ParameterSet& parameters,
                                   const tank::SimulationOptions& options,
                                   std::optional<std::chrono::milliseconds> run_limit, const ContainedLimits& limits) {
  // The rows have the child's memory limit's room, or the machine's where
  // that is less, and come back in one frame, which has room for as many as
  // the options ask for and could fit, beside what it holds otherwise.
  RowRoom room;
  if (limits.memory_limit != 0 && (room.bytes == 0 || limits.memory_limit < room.bytes))
    room = {limits.memory_limit, "the module's process's memory limit"};
  ChildOptions child(limits);
  const double asked = options.output_times.empty()
                           ? std::floor(options.stop_time / tank::row_interval_of(options)) + 2.0
                           : static_cast<double>(options.output_times.size()) + 2.0;
  const double fit = static_cast<double>(room.bytes) / row_peak_copies / sizeof(tank::Sample);
  if (const double rows = std::fmin(asked, fit); rows > 0.0)
    child.options.result_limit += static_cast<std::size_t>(rows) * sizeof(tank::Sample);
  ContainedSimulation got;
  try {
    const ContainedRun contained;
    got = contain::call<ContainedSimulation>(
        [&] {
          fresh_quiet_host();
          ContainedSimulation c;
          const auto start = std::chrono::steady_clock::now();
          const auto poll = [&] {
            if (run_limit && std::chrono::steady_clock::now() - start > *run_limit)
              throw TimedOut(run_time_limit_passed(*run_limit));
          };
          try {
            c.outcome =
                simulate_in_child(module, parameters, options, run_limit ? std::function<void()>(poll) : nullptr, room);
          } catch (const tank::AssertionFailed& e) {
            c.error = {ChildError::Kind::assertion, e.what(), e.failure};
          } catch (const BadInput& e) {
            c.error = {ChildError::Kind::bad_input, e.what(), {}};
          } catch (const TimedOut& e) {
            c.error = {ChildError::Kind::timed_out, e.what(), {}};
          } catch (const TooManyRows& e) {
            c.error = {ChildError::Kind::too_many_rows, e.what(), {}};
          }
          return c;
        },
        child.options);
  } catch (const contain::Failure& f) {
    ContainedRun::deliver_interruption(f);
    raise_failure(module, f);
  }
  ContainedRun::deliver_interruption();
  if (got.error.kind != ChildError::Kind::none) got.error.raise();
  return std::move(got.outcome);
}

int simulate_grid_contained(const LoadedModule& module, const host::ParameterSet& base, const GridPoints& points,
                            const tank::SimulationOptions& options, const GridSchedule& schedule, SweepRow* out,
                            unsigned char* ran, const std::function<bool(std::size_t)>& wait,
                            const ContainedLimits& limits) {
  const std::size_t n = points.rows;
  const SharedRegion region(n);
  SharedHeader& header = region.header();
  SharedRow* shared = region.rows();

  // The child: the grid on its threads, each point's row into the region as
  // it finishes; `wait` there only looks for this process's stop. The child
  // is a copy of the thread that forks it (the runner below), and the stacks
  // of this process's other threads may be gone there (the C library frees
  // them): what it reads is on the heap, in the region, or on the runner's
  // own stack.
  struct Job {
    const LoadedModule* module;
    host::ParameterSet base;
    GridPoints points;
    tank::SimulationOptions options;
    GridSchedule schedule;
    SharedHeader* header;
    SharedRow* shared;
  };
  const auto job = std::make_unique<const Job>(Job{&module, base, points, options, schedule, &header, shared});
  const auto work = [job = job.get()] {
    fresh_quiet_host();
    const std::size_t rows_in_all = job->points.rows;
    SharedHeader& header = *job->header;
    GridSchedule in_child = job->schedule;
    in_child.cancel = nullptr;
    const bool hand_over = in_child.wake_on_chunks;
    if (!hand_over) in_child.poll = std::chrono::milliseconds(10);
    in_child.finished_point = [shared = job->shared, &header](std::size_t i, const SweepRow& row) {
      SharedRow& s = shared[i];
      s.end_time = row.end_time;
      s.final_level = row.final_level;
      s.final_flow = row.final_flow;
      s.rows = static_cast<std::int64_t>(row.rows);
      s.steps = row.steps;
      s.residual_evaluations = row.residual_evaluations;
      s.jacobian_evaluations = row.jacobian_evaluations;
      s.nonlinear_iterations = row.nonlinear_iterations;
      s.reason = static_cast<std::int8_t>(row.reason);
      s.error_kind = static_cast<std::int8_t>(row.error_kind);
      s.ran.store(1, std::memory_order_release);
      header.finished.fetch_add(1, std::memory_order_release);
    };
    std::vector<SweepRow> rows(rows_in_all);
    std::vector<unsigned char> done(rows_in_all, 0);
    simulate_grid_in_child(*job->module, job->base, job->points, job->options, in_child, rows.data(), done.data(),
                           [&](std::size_t finished) {
                             if (!hand_over || header.stop.load(std::memory_order_relaxed))
                               return !header.stop.load(std::memory_order_relaxed);
                             header.posted_finished.store(finished, std::memory_order_relaxed);
                             const std::uint32_t post = header.posted.fetch_add(1, std::memory_order_release) + 1;
                             futex_wake(header.posted);
                             for (std::uint32_t a; (a = header.answered.load(std::memory_order_acquire)) != post &&
                                                   !header.stop.load(std::memory_order_relaxed);)
                               futex_wait(header.answered, a, std::chrono::milliseconds(10));
                             return !header.stop.load(std::memory_order_relaxed);
                           });
    ContainedGrid g;
    for (std::size_t i = 0; i < rows_in_all; ++i)
      if (done[i] && rows[i].error_kind != SweepRow::ErrorKind::none)
        g.errors.push_back({i, std::move(rows[i].error), std::move(rows[i].assertion)});
    return g;
  };

  ChildOptions child(limits);
  std::optional<ContainedGrid> result;
  std::exception_ptr failure;
  int interrupted = 0;
  {
    const ContainedRun contained;
    std::atomic<bool> over{false};
    std::thread runner([&] {
      const contain::Options options = child.options;  // on the runner's stack, which the child keeps
      const std::function<ContainedGrid()> run_work = work;
      try {
        result = contain::call<ContainedGrid>(run_work, options);
      } catch (...) {
        failure = std::current_exception();
      }
      over.store(true);
      header.posted.fetch_add(0x80000000u);  // wakes the loop below (the child has gone: no post follows)
      futex_wake(header.posted);
    });
    // `wait` as points finish and at least every schedule.poll; once it
    // has said stop, the child is told and `wait` is not called again.
    bool go_on = true;
    std::uint64_t reported = 0;
    auto called = std::chrono::steady_clock::now();
    std::uint32_t seen = 0;
    try {
      for (bool last = false; !last && go_on;) {
        futex_wait(header.posted, seen,
                   std::min<std::chrono::microseconds>(schedule.poll, std::chrono::milliseconds(20)));
        last = over.load();
        if (schedule.wake_on_chunks) {
          // The child's post, answered once `wait` has returned.
          const std::uint32_t post = header.posted.load(std::memory_order_acquire);
          if (post != seen && !last) {
            seen = post;
            go_on = wait(static_cast<std::size_t>(header.posted_finished.load(std::memory_order_relaxed))) &&
                    !(schedule.cancel && schedule.cancel->cancelled());
            if (!go_on) header.stop.store(true, std::memory_order_relaxed);
            header.answered.store(post, std::memory_order_release);
            futex_wake(header.answered);
          }
          continue;
        }
        seen = header.posted.load(std::memory_order_acquire);
        const std::uint64_t finished = header.finished.load(std::memory_order_acquire);
        const auto now = std::chrono::steady_clock::now();
        if (finished == reported && (last || now - called < schedule.poll)) continue;
        reported = finished;
        called = now;
        go_on = wait(static_cast<std::size_t>(finished)) && !(schedule.cancel && schedule.cancel->cancelled());
        if (!go_on) header.stop.store(true, std::memory_order_relaxed);
      }
    } catch (...) {
      header.stop.store(true, std::memory_order_relaxed);
      futex_wake(header.answered);
      runner.join();
      throw;
    }
    futex_wake(header.answered);
    runner.join();
  }
  interrupted = contain::take_interruption();

  // The points that finished, from the region; the texts of their errors
  // from the result. A point whose error's text did not come back (the run
  // was interrupted, or the module ended it) counts as not run.
  std::vector<const PointError*> error_of(result ? n : 0, nullptr);
  if (result)
    for (const auto& e : result->errors)
      if (e.point < n) error_of[e.point] = &e;
  for (std::size_t i = 0; i < n; ++i) {
    const SharedRow& s = shared[i];
    ran[i] = 0;
    if (!s.ran.load(std::memory_order_acquire)) continue;
    SweepRow& row = out[i];
    row.end_time = s.end_time;
    row.final_level = s.final_level;
    row.final_flow = s.final_flow;
    row.rows = static_cast<std::size_t>(s.rows);
    row.steps = s.steps;
    row.residual_evaluations = s.residual_evaluations;
    row.jacobian_evaluations = s.jacobian_evaluations;
    row.nonlinear_iterations = s.nonlinear_iterations;
    row.reason = static_cast<tank::StopReason>(s.reason);
    row.error_kind = static_cast<SweepRow::ErrorKind>(s.error_kind);
    if (row.error_kind != SweepRow::ErrorKind::none) {
      if (!result || !error_of[i]) continue;
      row.error = error_of[i]->text;
      row.assertion = error_of[i]->assertion;
    }
    ran[i] = 1;
  }
  if (interrupted) return interrupted;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const contain::Failure& f) {
      // Ended for a signal that a run on another thread took first: the
      // interruption, not the module's fault.
      if (f.outcome().interrupted_by) return f.outcome().interrupted_by;
      raise_failure(module, f);
    }
  }
  return 0;
}

}  // namespace vorsa::session
