// Simulations run in a contained child, as the command line runs them: a
// module that crashes, hangs or ends the process in a callback ends the
// child, and this process raises how and in which phase instead of going
// down with it. The results are those simulate() and simulate_grid() give
// in this process, bit for bit.
//
// One child per call: simulate_contained() runs one simulation there and
// hands its rows back through the result pipe; simulate_grid_contained()
// runs a whole grid there on the child's own threads, each point's summary
// written into a region of memory shared with this process as it finishes,
// so that the points finished before an interruption or a fault are this
// process's, and the texts of the points' errors following through the
// pipe at the end.
//
// Contained runs on several threads at once run side by side: the host's
// lock is held only across each fork.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "contain.h"
#include "session.h"

namespace vorsa::session {

// The limits of a contained simulation's child: each call into the module
// may take `time_limit` (a callback that does not return is TimedOut), and
// the child's address space may grow by `memory_limit` (0: no limit).
struct ContainedLimits {
  std::chrono::milliseconds time_limit = contain::default_time_limit;
  std::uint64_t memory_limit = contain::default_memory_limit();
};

// What a run's time limit says when the run as a whole passed it.
std::string run_time_limit_passed(std::chrono::milliseconds limit);

// simulate() in a child. `run_limit`, when given, is also a limit on the
// run as a whole: past it, the run is TimedOut after its current row. A
// fault of the module in the child is ModuleFailure ("PATH: the module
// crashed with SIGSEGV (...) in a callback"), a call that did not return
// TimedOut; bad input, a refused assertion and a run past `run_limit` are
// thrown as simulate() throws them. A signal during the run kills the child
// and is Interrupted.
SimulateOutcome simulate_contained(const LoadedModule& module, const host::ParameterSet& parameters,
                                   const tank::SimulationOptions& options,
                                   std::optional<std::chrono::milliseconds> run_limit, const ContainedLimits& limits);

// simulate_grid() in one child, its threads there: out, ran and `wait` as
// simulate_grid() has them (`wait` is called on the calling thread as points
// finish and at least every schedule.poll). Returns 0, or the signal
// (SIGINT, SIGTERM, SIGHUP) that arrived during the run and killed the
// child: then out and ran hold the points finished before it, as after a
// `wait` that returned false. A fault of the module is ModuleFailure or
// TimedOut, as for simulate_contained().
int simulate_grid_contained(const LoadedModule& module, const host::ParameterSet& base, const GridPoints& points,
                            const tank::SimulationOptions& options, const GridSchedule& schedule, SweepRow* out,
                            unsigned char* ran, const std::function<bool(std::size_t)>& wait,
                            const ContainedLimits& limits);

}  // namespace vorsa::session
