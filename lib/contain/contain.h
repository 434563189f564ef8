// Running untrusted module code in a child process.
//
// contain::run() forks, runs `work` in a child (the worker) and hands back
// what it returned, or how the worker ended instead: killed by a signal,
// ended by exit() or _exit() from inside the module, still inside one call
// into the module at the time limit, or copied by a fork() that returned
// into the tool's code.
//
// Where the worker runs. The forked helper puts it in a PID namespace of its
// own where the kernel allows one (inside a user namespace mapping the user to
// itself, or, where those are refused, as root directly): the worker cannot
// see, signal or trace this process,
// and when the namespace's first process ends the kernel kills everything
// left in it, helpers that called setsid() included. Where no namespace can
// be made, the helper is a subreaper (PR_SET_CHILD_SUBREAPER) that kills and
// reaps every descendant when the worker is done, and a seccomp filter
// refuses every signal the worker aims outside its own process group: kill
// may name only 0, the worker or its group; tgkill, tkill, rt_sigqueueinfo
// and rt_tgsigqueueinfo only the worker's own thread group; and
// pidfd_send_signal, ptrace attaching and process_vm_writev are refused. A
// filter that cannot be loaded is EnvironmentError, never a run without it.
// The filter is the worker's, inherited by its descendants, so a process the
// module forks may signal the worker and its group but not itself by pid. A
// worker outside a user namespace drops CAP_KILL, CAP_SYS_PTRACE,
// CAP_SYS_RESOURCE and CAP_SYS_ADMIN. This process is not dumpable while a
// run is under way, so that a process of the same user cannot open its
// /proc/PID/mem.
//
// The worker's stdin is /dev/null, its fds 1 and 2 are pipes whose content is
// captured (never mixed into this process's output), it dumps no core, and
// its address space may grow by Options::memory_limit at most. The result
// travels through a third pipe; the parent learns that the child is done by
// waiting for it (waitpid), not from the end of a pipe, so a grandchild that
// keeps a pipe open changes nothing. SIGCHLD has its default action while
// run() runs, so a caller that ignores SIGCHLD still sees its child end.
//
// Everything is killed when the work is done, when the time limit passes,
// when this process receives SIGTERM, SIGINT or SIGHUP (which is then
// re-raised once the child is dead and the scratch directory removed), and,
// through PR_SET_PDEATHSIG, when this process dies of anything else.
//
// The phase the worker is in (loading, entry, builder, setup, a callback,
// cleanup) and since when is kept in a page shared with the parent, so a
// crash or a hang is reported with the phase it happened in, and the time
// limit applies to each call into the module, not to the tool's own work.
// The stand-in host's loader reports the phases through
// host::set_phase_hook(), which run() installs in the worker; on every
// report the worker checks that it is still the process it was, and a copy
// made by the module's fork() ends at once, writing nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "loader.h"

namespace vorsa::contain {

// What the child was doing: the stand-in host's phases (loader.h), which its
// loader reports; `tool` is the tool's own code between module calls.
using Phase = host::Phase;

// "its builder", "its setup", "loading it (its initialisers)", ...
std::string_view phase_name(Phase phase);

// Default time limit of one call into the module; commands take --timeout
// SECONDS.
inline constexpr std::chrono::milliseconds default_time_limit{10000};
// The run as a whole may take this many times the per-call limit.
inline constexpr int run_time_factor = 10;

// Default of Options::memory_limit: half the machine's physical memory,
// unless set_memory_limit() set another for this process (--memory-limit).
std::uint64_t default_memory_limit();
void set_memory_limit(std::uint64_t bytes);

struct Options {
  // The limit on each call into the module; the run as a whole gets
  // run_time_factor times as much.
  std::chrono::milliseconds time_limit = default_time_limit;
  // Bytes the worker's address space may grow by beyond what it had when it
  // was forked (RLIMIT_AS); 0: no limit.
  std::uint64_t memory_limit = default_memory_limit();
  // Where false, the worker runs as where the kernel has no PID namespace to
  // give (subreaper and seccomp filter), so that both ways can be tested.
  bool pid_namespace = true;
  // Make a fresh directory under $TMPDIR (or /tmp) before forking, for the
  // child's files (scratch_directory() there); it is removed, with what it
  // holds, on every outcome.
  bool scratch = false;
  // Captured stdout/stderr beyond this many bytes each is counted, not kept.
  std::size_t capture_limit = 64 * 1024;
  // The largest result the work may hand back: a larger one is the tool's
  // own trouble (EnvironmentError). A frame that announces more, or runs
  // past what it announced, ends the child at once as Ending::malformed: the
  // tool's memory never grows with what a module writes into the result
  // pipe.
  std::size_t result_limit = std::size_t{1} << 30;
};

// How a work's failure begins when the module's own calls took the memory:
// the module's fault, though the work threw (std::bad_alloc).
inline constexpr std::string_view module_out_of_memory = "out of memory: the module's own calls took ";

enum class Ending {
  returned,   // `work` returned; `result` is what it returned
  threw,      // `work` threw; `result` is the exception's what()
  crashed,    // killed by `signal`
  exited,     // ended with `exit_status` without a result (exit() in the module)
  timed_out,  // still in one call into the module at the time limit, or the
              // run as a whole past run_time_factor times it: killed
  copied,     // a fork() in the module returned into the tool's code: the
              // copy was ended, and nothing the run made is trusted
  malformed,  // the result frame does not read back (the module wrote into the pipe); `result` says how
};

// How the worker was kept apart from this process.
enum class Isolation { pid_namespace, subreaper };

struct RunResult {
  Ending ending = Ending::returned;
  std::string result;
  int signal = 0;
  int exit_status = 0;
  Phase phase = Phase::tool;  // the phase the child was in at its end
  std::chrono::milliseconds time_limit{0};
  bool whole_run = false;  // timed_out: the run as a whole, not one module call
  std::uint64_t memory_limit = 0;
  Isolation isolation = Isolation::subreaper;
  std::string captured_stdout, captured_stderr;        // what the child wrote on fd 1 and fd 2
  std::size_t dropped_stdout = 0, dropped_stderr = 0;  // bytes past the capture limit

  bool ok() const { return ending == Ending::returned; }
  // One sentence on how the child ended, naming the phase, for every ending
  // but `returned` and `threw`: "the module crashed with SIGSEGV in its
  // builder", "the module's setup did not return within 10 s", "the module
  // ended the process with exit status 0 in its builder", "the module forked
  // a copy of the process in its builder ...", "the run as a whole took too
  // long: ...".
  std::string what() const;
};

// The tool cannot contain anything: no pipe, no fork, no scratch directory
// (a bad TMPDIR). Commands report it as their own error (exit status 2).
class EnvironmentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs `work` in a child process as described above. Throws EnvironmentError
// when the child cannot be started, and when `work` ran out of memory within
// the limit while the module's own calls had taken less than half of it (the
// tool's trouble; with more, `work` threw, the module's doing).
RunResult run(const std::function<std::string()>& work, const Options& options = {});

// What run() does when SIGTERM, SIGINT or SIGHUP arrives while it runs: by
// default (`end_process`) the child's group is killed, the scratch directory
// and the registered cleanups are done, then this process ends by the signal.
// A process that handles signals itself (the Python interpreter) sets
// `report`: the same killing and cleaning, then run() returns (the outcome
// is that of a killed child) and take_interruption() gives the
// signal, for the caller to deliver under its own handlers.
enum class SignalMode { end_process, report };
void set_signal_mode(SignalMode mode);

// The signal that ended the last run in `report` mode, 0 when none; cleared
// by the call.
int take_interruption();

// Work to do before this process ends by a signal that arrived during run()
// (removing temporary files it made): registered for the lifetime of the
// object, run in this process, in reverse order of registration.
class CleanupOnSignal {
 public:
  explicit CleanupOnSignal(std::function<void()> cleanup);
  ~CleanupOnSignal();
  CleanupOnSignal(const CleanupOnSignal&) = delete;
  CleanupOnSignal& operator=(const CleanupOnSignal&) = delete;

 private:
  std::size_t id_;
};

// In the child: records the phase (a no-op outside a contained child).
void report_phase(Phase phase);

// In the child: the directory made for Options::scratch (empty otherwise).
const std::filesystem::path& scratch_directory();

// Writes what the child wrote on its stdout and stderr to `out` (the tool's
// stderr), each line labelled "module stdout: " or "module stderr: ",
// non-printable bytes as \xHH. Nothing when the child wrote nothing.
void show_captured(const RunResult& outcome, std::FILE* out);

// "SIGSEGV"
std::string signal_name(int signal);

// Seconds as the messages write them: "10 s", "0.5 s".
std::string format_seconds(std::chrono::milliseconds time);

// Reads a --timeout value: decimal seconds, positive, at most one day.
// Throws std::invalid_argument with a message naming the rule.
std::chrono::milliseconds parse_time_limit(std::string_view seconds);

// Reads a --memory-limit value: a whole number of bytes with an optional
// suffix K, M, G or T (powers of 1024), at least 16M, or 0 for no limit.
// Throws std::invalid_argument with a message naming the rule.
std::uint64_t parse_memory_limit(std::string_view text);

// Bytes as the messages write them: "512 MiB", "1.5 GiB".
std::string format_bytes(std::uint64_t bytes);

}  // namespace vorsa::contain
