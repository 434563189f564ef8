// Running untrusted module code in a child process.
//
// contain::run() forks, runs `work` in a child (the worker) and hands back
// what it returned, or how the worker ended instead: killed by a signal,
// ended by exit() or _exit() from inside the module, still inside one call
// into the module at the time limit, or copied by a fork() that returned
// into the tool's code.
//
// Where the worker runs. Its helper is a process on this process's memory
// (clone with CLONE_VM, so that the worker, which the helper forks, is the
// one copy of this process a run makes), started as the first process of a
// new PID namespace where the kernel allows one (inside a user namespace
// mapping the user to itself, or, where those are refused, as root
// directly): the worker cannot see, signal or trace this process,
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
// The worker leads a session of its own, without a controlling terminal. A
// worker that asks to be traced by its parent (PTRACE_TRACEME) is let go at
// its next signal. Without a PID namespace the filter also refuses changes
// to another process's limits, priorities and processors.
//
// The worker's stdin is /dev/null, its fds 1 and 2 are pipes whose content is
// captured (never mixed into this process's output), and it dumps no core.
// Options::memory_limit bounds what it holds every way: its address space
// may grow by that much at most (RLIMIT_AS), no file it writes may grow past
// it (RLIMIT_FSIZE: a memory file, a file in /dev/shm), and where the machine
// lets this process make a memory cgroup (v2 with the memory controller
// given to its children, or v1's memory hierarchy) the worker and its
// descendants run in a fresh one whose limit counts memory files, shared
// memory and the kernel's memory for them as well. The result travels
// through a third pipe; the parent learns that the child is done from a
// pidfd of it in the same poll as the pipes (or, where the kernel has none,
// by waiting for it), not from the end of a pipe, so a grandchild that keeps
// a pipe open changes nothing, and it wakes the moment the child ends, a
// call passes its time limit or a signal arrives. SIGCHLD has its default
// action while run() runs, so a caller that ignores SIGCHLD still sees its
// child end.
//
// The tool's own output files are written by this process: a descriptor
// registered with WrittenHere is, in the worker, a pipe to this process
// under the same number, and this process writes what comes through to the
// descriptor itself, never blocking on it (a slow reader holds up the
// worker's writes, in the tool's own time, and no limit of the module's
// counts it). So no limit of the worker's applies to the tool's output.
// Where the worker can have a mount namespace (in its user namespace, or as
// root), the directories of those that are regular files (the files the tool
// renames over its targets) are read-only in it, and its descriptors of them
// are closed.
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

#include <sys/types.h>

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
// The tool's own code may run this many times the per-call limit at a
// stretch, without a call into the module and without waiting on its
// output, before the run is taken as stuck (a module that corrupted the
// tool's state, or a thread of the module's holding a lock the tool needs).
// An honest run calls the module all along, so no length of one is limited
// by it; a limit on the run as a whole is Options::run_time_limit.
inline constexpr int run_time_factor = 10;

// The machine's physical memory in bytes (0 where the system does not say).
std::uint64_t physical_memory();

// Default of Options::memory_limit: half the machine's physical memory,
// unless set_memory_limit() set another for this process (--memory-limit).
std::uint64_t default_memory_limit();
void set_memory_limit(std::uint64_t bytes);

// Default of Options::run_time_limit: none (0), unless set_run_time_limit()
// set one for this process (--run-timeout).
std::chrono::milliseconds default_run_time_limit();
void set_run_time_limit(std::chrono::milliseconds limit);

struct Options {
  // The limit on each call into the module (and run_time_factor times it on
  // a stretch of the tool's own code).
  std::chrono::milliseconds time_limit = default_time_limit;
  // The limit on the run as a whole (--run-timeout); 0: none.
  std::chrono::milliseconds run_time_limit = default_run_time_limit();
  // Bytes the worker may take beyond what it had when it was forked: its
  // address space's growth (RLIMIT_AS), the size of any file it writes
  // (RLIMIT_FSIZE), and, in a memory cgroup where one can be made, all it
  // holds together (beyond this process's resident memory at the fork); 0:
  // no limit.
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
  // Called in this process right before the fork (with true) and right
  // after it (with false), so that a caller can hold a lock across the
  // fork alone rather than across the whole run.
  std::function<void(bool)> around_fork;
  // Called in this process while the run is under way, whenever what the
  // worker reported last with report_progress() has changed, looked at
  // every progress_period at least. The worker runs the module, so the
  // numbers are as untrusted as it: they are finite, 0 <= done <= total
  // and total > 0, and nothing more is known of them. Once it throws, it
  // is not called again for the run.
  std::function<void(double done, double total)> progress;
};

// How often run() looks at the worker's progress when Options::progress is
// set.
inline constexpr std::chrono::milliseconds progress_period{100};

// How a work's failure begins when the module's own calls took the memory:
// the module's fault, though the work threw (std::bad_alloc).
inline constexpr std::string_view module_out_of_memory = "out of memory: the module's own calls took ";

enum class Ending {
  returned,     // `work` returned; `result` is what it returned
  threw,        // `work` threw; `result` is the exception's what()
  crashed,      // killed by `signal`
  exited,       // ended with `exit_status` without a result (exit() in the module)
  timed_out,    // still in one call into the module at the time limit, the
                // tool's own code at a stretch past run_time_factor times it,
                // or the run as a whole past Options::run_time_limit: killed
  over_memory,  // past Options::memory_limit where it is not a failed
                // allocation: the memory cgroup's limit (the kernel ended a
                // process of the run) or the file size limit (`signal` is
                // SIGXFSZ)
  copied,       // a fork() in the module returned into the tool's code: the
                // copy was ended, and nothing the run made is trusted
  malformed,    // the result frame does not read back (the module wrote into the pipe); `result` says how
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
  std::chrono::milliseconds run_time_limit{0};
  bool whole_run = false;   // timed_out: the run as a whole (Options::run_time_limit)
  bool tool_stuck = false;  // timed_out: a stretch of the tool's own code
  // SignalMode::report: the signal (SIGINT, SIGTERM, SIGHUP) this run was
  // ended for, 0 when none. Runs on several threads may end for one signal.
  int interrupted_by = 0;
  std::uint64_t memory_limit = 0;
  bool memory_cgroup = false;  // the limit counted all the run held, in a memory cgroup
  Isolation isolation = Isolation::subreaper;
  std::string captured_stdout, captured_stderr;        // what the child wrote on fd 1 and fd 2
  std::size_t dropped_stdout = 0, dropped_stderr = 0;  // bytes past the capture limit

  bool ok() const { return ending == Ending::returned; }
  // One sentence on how the child ended, naming the phase, for every ending
  // but `returned` and `threw`: "the module crashed with SIGSEGV in its
  // builder", "the module's setup did not return within 10 s", "the module
  // ended the process with exit status 0 in its builder", "the module forked
  // a copy of the process in its builder ...", "the run took longer than its
  // limit of 60 s (--run-timeout) ...", "the module took more than the
  // memory limit ...".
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

// A line this process draws on a terminal and redraws in place (a progress
// line), which must not stay there among other output. While it is marked
// shown, `erase` is written to `fd` (with write(2)) before show_captured()
// writes what a child wrote, and before this process ends by a signal that
// run()'s handlers took: in run() after the child is dead, or in the
// handler itself where no run is under way (so the constructor puts the
// handlers in place at once). Mark it shown before drawing it, so that a
// signal that comes between the two still erases it. One at a time.
class TransientLine {
 public:
  // `erase` is at most 16 bytes ("\r\x1b[K"); throws std::invalid_argument
  // for more, std::logic_error when another is alive.
  TransientLine(int fd, std::string_view erase);
  ~TransientLine();  // erases it when shown
  TransientLine(const TransientLine&) = delete;
  TransientLine& operator=(const TransientLine&) = delete;
  void mark_shown();
  bool shown() const;
  // Writes `erase` when shown, and marks it not shown; false when that
  // write failed.
  bool erase();
};

// A descriptor of this process's that contained children write to through
// it (an output file the tool commits once the run is done): for the
// lifetime of the object, every run() hands the worker a pipe in its place,
// under the same number, and writes what comes through to the descriptor.
class WrittenHere {
 public:
  explicit WrittenHere(int fd);
  ~WrittenHere();
  WrittenHere(const WrittenHere&) = delete;
  WrittenHere& operator=(const WrittenHere&) = delete;
  // 0, or the errno of the first write to the descriptor that failed here.
  int error() const;

 private:
  std::size_t slot_;
};

// In the child: 0, or the errno of the parent's failed write to `fd` (a
// WrittenHere descriptor) of what the child wrote to it; with `settle`,
// first waits until the parent has written all the child wrote so far.
// 0 at once outside a contained child and for other descriptors.
int written_here_error(int fd, bool settle);

// In the child: records the phase (a no-op outside a contained child).
void report_phase(Phase phase);

// Confines this process as run() confines a worker that runs without a PID
// namespace, for a process that serves module calls on its own (a contained
// FMU's child, started by the importer): no core dumps, the capabilities
// that reach other processes dropped, no new privileges, and the seccomp
// filter that refuses every signal aimed outside its own process group
// (which the process must lead) and every other way into another process.
// Throws EnvironmentError when the filter cannot be loaded.
void confine_alone();

// In the child: the work has done `done` of `total` (cases, seconds of
// simulated time), for Options::progress in the parent. Two stores into the
// page the parent reads, cheap enough for every case of a loop; a no-op
// outside a contained child.
void report_progress(double done, double total);

// In the child: the directory made for Options::scratch (empty otherwise).
const std::filesystem::path& scratch_directory();

// Writes what the child wrote on its stdout and stderr to `out` (the tool's
// stderr), each line labelled "module stdout: " or "module stderr: ",
// non-printable bytes as \xHH. Nothing when the child wrote nothing.
void show_captured(const RunResult& outcome, std::FILE* out);

// "SIGSEGV"
std::string signal_name(int signal);

// write(2), with SIGPIPE held off so that a pipe whose reader has gone is
// EPIPE here and not the end of the process; a SIGPIPE this write raised is
// taken back before the mask is restored. The kernel raises it also for a
// write that the reader's close cut short, which returns the bytes it wrote:
// the next write is then EPIPE.
ssize_t write_without_sigpipe(int fd, const char* p, std::size_t size);

// Seconds as the messages write them: "10 s", "0.5 s".
std::string format_seconds(std::chrono::milliseconds time);

// Reads a --timeout or --run-timeout value: decimal seconds, positive, at
// most one day.
// Throws std::invalid_argument with a message naming the rule.
std::chrono::milliseconds parse_time_limit(std::string_view seconds);

// Reads a --memory-limit value: a whole number of bytes with an optional
// suffix K, M, G or T (powers of 1024), at least 16M, or 0 for no limit.
// Throws std::invalid_argument with a message naming the rule.
std::uint64_t parse_memory_limit(std::string_view text);

// Bytes as the messages write them: "512 MiB", "1.5 GiB".
std::string format_bytes(std::uint64_t bytes);

}  // namespace vorsa::contain
