#include "contain.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/futex.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "contained.h"
#include "errors.h"
#include "host.h"
#include "loader.h"

namespace vorsa::contain {

namespace {

// ---- the page the worker shares with the parent

std::uint64_t stamp(Phase phase) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return (static_cast<std::uint64_t>(ns.count()) << 3) | static_cast<std::uint64_t>(phase);
}

// A WrittenHere descriptor as the worker and the parent share it: the
// worker's number for its pipe, the errno of the parent's first failed write
// to the descriptor, and whether the parent holds bytes it read from the
// pipe and has not written yet.
struct RelaySlot {
  std::atomic<int> fd{-1};
  std::atomic<int> error{0};
  std::atomic<int> busy{0};
};
constexpr std::size_t max_written_here = 8;

// A thread's own record of its callback calls, on a cache line of its own so
// that threads calling the module at once do not slow each other down:
// (calls << 4) | (inside << 3) | phase, written by that thread alone as it
// enters and leaves each call, and no clock read there. The parent times a
// slot that stays inside with the same count: that call has not returned.
// The epoch orders the call against the calls the page stamps.
struct alignas(64) CallSlot {
  std::atomic<std::uint64_t> word{0};
  std::atomic<std::uint64_t> epoch{0};  // Page::entries when the call began
};
constexpr std::uint64_t slot_inside = 8;
// Threads past this many use the page's shared stamp instead.
constexpr std::size_t max_call_slots = 256;

struct Page {
  // (steady clock nanoseconds << 3) | phase: the phase reported last and
  // since when. While a thread is inside a module call, only entering a
  // module phase updates it, so the oldest hang stays visible.
  std::atomic<std::uint64_t> phase_since{stamp(Phase::tool)};
  std::atomic<int> in_module{0};      // threads inside a call into the module
  std::atomic<int> copied_in{0};      // 1 + the phase in which a copy was caught
  std::atomic<int> isolation{0};      // 0 not yet known, 1 PID namespace, 2 subreaper
  std::atomic<pid_t> worker{0};       // subreaper: the worker's pid
  std::atomic<int> worker_ended{0};   // the reaper saw the worker end with...
  std::atomic<int> worker_status{0};  // ...this wait status
  std::atomic<int> filter_error{0};   // the worker could not load its seccomp filter: errno
  RelaySlot relays[max_written_here];
  // Entries into the module the page stamps, counted, and the count at the
  // one stamped last: a callback whose slot's epoch is at least that began
  // after it.
  std::atomic<std::uint64_t> entries{0};
  std::atomic<std::uint64_t> entered_at{0};
  std::atomic<std::uint32_t> slots_taken{0};
  CallSlot slots[max_call_slots];
  // What report_progress() stored last.
  std::atomic<double> progress_done{0.0};
  std::atomic<double> progress_total{0.0};
};
static_assert(std::atomic<double>::is_always_lock_free);

// ---- the worker's side

Page* shared_page = nullptr;  // set in the worker only
std::uint64_t child_memory_limit = 0;
pid_t own_pid = 0;
volatile sig_atomic_t copied = 0;  // set by fork() in a copy of the worker
// What each thread of the worker keeps of its calls into the module, in one
// thread-local object, so that a report finds it with one look-up: the
// phase reported last and whether it is inside a call; its CallSlot in the
// page it was taken from, and its calls; the address space at the start of
// a call that is measured.
struct ThreadCalls {
  Phase last_phase = Phase::tool;
  bool in_module_call = false;
  CallSlot* own_slot = nullptr;
  const Page* own_slot_page = nullptr;
  std::uint64_t own_calls = 0;
  bool in_slot_call = false;  // the call under way is recorded in own_slot
  std::uint64_t space_at_call = 0;
  bool measuring_call = false;
};
thread_local ThreadCalls this_thread;

// What the module holds when the work runs out of memory, from three
// sources, none of them on a callback's path:
// - how much its own calls grew the address space, measured around loading,
//   entry, builder, and the first setups and cleanups (callbacks and the
//   many later setups are not measured: reading it costs microseconds);
// - the bytes it holds from the host's allocator (tox_calloc) at the moment
//   an allocation failed, before unwinding runs its cleanups;
// - what is still allocated once the failure has unwound the work, beyond
//   what was allocated when it started: the tool's own structures of the
//   run are gone by then, so what is left is what the module took and kept
//   (from malloc in a callback, say) and the host's record of its calls.
std::atomic<std::uint64_t> module_growth{0};
std::atomic<int> measured_setups{0};
constexpr int max_measured_setups = 64;
std::atomic<std::uint64_t> host_bytes_at_failure{0};
std::uint64_t allocated_at_start = 0;
std::uint64_t address_space();
std::uint64_t allocated_bytes();
std::filesystem::path child_scratch;

// Kept from the start of the work and given back when it ran out of memory,
// so that the report of it finds room.
void* memory_reserve = nullptr;
constexpr std::size_t memory_reserve_size = std::size_t{64} << 10;

// The new-handler while a memory limit applies: notes what the module holds
// from the host, then fails as operator new would have without a handler.
void on_allocation_failure() {
  const std::uint64_t held = host::host().live_bytes();
  std::uint64_t seen = host_bytes_at_failure.load();
  while (held > seen && !host_bytes_at_failure.compare_exchange_weak(seen, held)) {
  }
  throw std::bad_alloc();
}

// Exit status of a copy ended by the phase hook; the copy's status is never
// the one the parent reads.
constexpr int copy_status = 126;

void mark_copy() { copied = 1; }

// When the worker last forked (0: never): a copy reports itself at its first
// phase report, right after the module's call returns, but it may not have
// been scheduled yet when the worker is done.
std::atomic<std::int64_t> last_fork{0};
constexpr std::chrono::milliseconds copy_grace{100};

void note_fork() { last_fork.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

void wait_for_copies() {
  const auto forked = last_fork.load();
  if (!forked) return;
  const auto until = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(forked)) + copy_grace;
  std::this_thread::sleep_until(until);
}

[[noreturn]] void end_copy() {
  shared_page->copied_in.store(1 + static_cast<int>(this_thread.last_phase));
  ::_exit(copy_status);
}

// The result frame: one byte (R returned, T threw, M the tool ran out of
// memory, L a result past the limit, which is the tool's own trouble), 8
// bytes of length, the bytes.
[[noreturn]] void child_main(const std::function<std::string()>& work, int result_fd, std::size_t result_limit) {
  char kind = 'R';
  std::string text;
  if (child_memory_limit) {
    memory_reserve = std::malloc(memory_reserve_size);
    allocated_at_start = allocated_bytes();
    std::set_new_handler(on_allocation_failure);
  }
  try {
    text = work();
  } catch (const std::bad_alloc&) {
    const std::uint64_t allocated = allocated_bytes();
    std::free(memory_reserve);
    memory_reserve = nullptr;
    const std::uint64_t kept = allocated > allocated_at_start ? allocated - allocated_at_start : 0;
    // The module's doing where it took half the limit or more; otherwise
    // the tool's (M).
    const std::uint64_t limit = child_memory_limit;
    const std::uint64_t growth = std::max({module_growth.load(), host_bytes_at_failure.load(), kept});
    if (limit && growth >= limit / 2) {
      kind = 'T';
      text = std::string(module_out_of_memory) + format_bytes(growth) + " of the memory limit of " +
             format_bytes(limit) + " (" + std::string(errors::spelled(errors::Option::memory_limit)) + ")";
    } else {
      kind = 'M';
      text = limit ? "the tool ran out of memory within the child's limit of " + format_bytes(limit) + " (" +
                         std::string(errors::spelled(errors::Option::memory_limit)) +
                         " sets it; the module's own calls took " + format_bytes(growth) + ")"
                   : "the tool ran out of memory";
    }
  } catch (const std::exception& e) {
    kind = 'T';
    text = e.what();
  } catch (...) {
    kind = 'T';
    text = "an exception that is not a std::exception";
  }
  if (text.size() > result_limit) {
    kind = 'L';
    text = "the run's result of " + std::to_string(text.size()) + " bytes is more than the " +
           std::to_string(result_limit) + " a contained run hands back (write long output to a file)";
  }
  report_phase(Phase::tool);
  if (::getpid() != own_pid) end_copy();  // a copy made without fork()'s handlers
  wait_for_copies();
  std::fflush(nullptr);  // what the module printed through stdio
  const std::uint64_t size = text.size();
  const bool sent = write_all(result_fd, &kind, 1) && write_all(result_fd, &size, sizeof size) &&
                    write_all(result_fd, text.data(), text.size());
  ::_exit(sent ? 0 : 125);
}

// ---- the parent's side: runs to kill on a signal

// Kills what a run started: with a PID namespace, the helper's group (its
// namespace's first process among them, whose end takes everything in the
// namespace); without, the worker and its group, leaving the helper to kill
// and reap the rest. Async-signal-safe.
void kill_run(pid_t helper, const Page* page) {
  const int isolation = page->isolation.load();
  const pid_t worker = page->worker.load();
  if (isolation == 2 && worker > 0) {
    ::kill(-worker, SIGKILL);
    ::kill(worker, SIGKILL);
  } else {
    ::kill(-helper, SIGKILL);
  }
}

struct LiveRun {
  std::atomic<pid_t> helper{0};
  std::atomic<const Page*> page{nullptr};
};
constexpr std::size_t max_runs = 64;
std::array<LiveRun, max_runs> live_runs{};
volatile sig_atomic_t pending_signal = 0;
std::atomic<SignalMode> signal_mode{SignalMode::end_process};
std::atomic<int> interruption{0};
// A pipe the signal handler writes to, in every run's poll: a run learns of
// the signal at once, whatever thread the kernel gave it to.
int wake_fds[2] = {-1, -1};

// The TransientLine alive, if any: its descriptor, whether it is on the
// terminal now, and the bytes that erase it. Read by the signal handler.
std::atomic<int> line_fd{-1};
std::atomic<bool> line_shown{false};
char line_erase[16];
std::size_t line_erase_size = 0;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Erases the TransientLine when it is shown. Async-signal-safe.
bool erase_line() {
  if (!line_shown.exchange(false)) return true;
  const int fd = line_fd.load();
  if (fd < 0) return true;
  const int saved = errno;
  std::size_t done = 0;
  while (done < line_erase_size) {
    const ssize_t n = ::write(fd, line_erase + done, line_erase_size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  errno = saved;
  return done == line_erase_size;
}

void on_signal(int signal) {
  (void)erase_line();
  bool any = false;
  // A slot taken before its fork (-1) counts as a run: run() sees the
  // pending signal right after the fork and ends its child itself.
  for (auto& r : live_runs)
    if (const pid_t helper = r.helper.load(); helper != 0) {
      if (const Page* page = r.page.load(); page && helper > 0) kill_run(helper, page);
      any = true;
    }
  if (!any && signal_mode.load() == SignalMode::end_process) {
    // No child running: nothing to clean up here, so end as the signal says.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  pending_signal = signal;  // run() cleans up, then re-raises
  if (wake_fds[1] >= 0) {
    const int saved = errno;
    (void)!::write(wake_fds[1], "s", 1);
    errno = saved;
  }
}

void install_handlers() {
  static const bool installed = [] {
    if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds[0] = wake_fds[1] = -1;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction old {};
      ::sigaction(s, nullptr, &old);
      if (old.sa_handler == SIG_IGN) continue;  // e.g. nohup: keep ignoring
      ::sigaction(s, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
}

std::vector<std::pair<std::size_t, std::function<void()>>>& signal_cleanups() {
  static std::vector<std::pair<std::size_t, std::function<void()>>> list;
  return list;
}

// A run's entry in live_runs, taken before the fork: a signal that comes
// between the fork and the helper's pid being stored is then still this
// run's to clean up after, not a process with no child to end at once.
struct RunSlot {
  LiveRun* slot = nullptr;
  explicit RunSlot(const Page* page) {
    for (auto& r : live_runs) {
      pid_t expected = 0;
      if (r.helper.compare_exchange_strong(expected, -1)) {
        r.page.store(page);
        slot = &r;
        return;
      }
    }
  }
  void started(pid_t helper) {
    if (slot) slot->helper.store(helper);
  }
  ~RunSlot() {
    if (slot) {
      slot->page.store(nullptr);
      slot->helper.store(0);
    }
  }
};

// This process is not dumpable while any run() is under way: a process of the
// same user (the worker) can then neither trace it nor open its
// /proc/PID/mem. The previous setting comes back after the last.
class NotDumpable {
 public:
  NotDumpable() {
    const std::lock_guard lock(mutex_);
    if (users_++ == 0) {
      saved_ = ::prctl(PR_GET_DUMPABLE);
      ::prctl(PR_SET_DUMPABLE, 0);
    }
  }
  ~NotDumpable() {
    const std::lock_guard lock(mutex_);
    if (--users_ == 0 && saved_ > 0) ::prctl(PR_SET_DUMPABLE, saved_);
  }
  NotDumpable(const NotDumpable&) = delete;
  NotDumpable& operator=(const NotDumpable&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline int saved_ = 1;
};

// SIGCHLD has its default action while any run() is under way (an ignored
// SIGCHLD would reap the child before waitpid sees it), and the caller's
// disposition again after the last.
class DefaultSigchld {
 public:
  DefaultSigchld() {
    const std::lock_guard lock(mutex_);
    if (users_++ == 0) {
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      sigemptyset(&action.sa_mask);
      ::sigaction(SIGCHLD, &action, &saved_);
    }
  }
  ~DefaultSigchld() {
    const std::lock_guard lock(mutex_);
    if (--users_ == 0) ::sigaction(SIGCHLD, &saved_, nullptr);
  }
  DefaultSigchld(const DefaultSigchld&) = delete;
  DefaultSigchld& operator=(const DefaultSigchld&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int users_ = 0;
  static inline struct sigaction saved_ {};
};

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw EnvironmentError(std::string("cannot make a pipe: ") + std::strerror(errno));
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  ::fcntl(read_end.fd, F_SETFL, O_NONBLOCK);
}

struct Capture {
  std::string* text;
  std::size_t* dropped;
  std::size_t limit;
};

// Reads what is there without blocking; false at the end of the pipe.
bool drain(int fd, const Capture& c) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // EAGAIN: nothing more for now
    if (n == 0) return false;
    const auto got = static_cast<std::size_t>(n);
    const std::size_t room = c.text->size() < c.limit ? c.limit - c.text->size() : 0;
    c.text->append(buffer, std::min(room, got));
    *c.dropped += got - std::min(room, got);
  }
}

constexpr std::size_t frame_header = 9;   // the kind byte and the length
constexpr std::size_t max_notice = 4096;  // an L or M frame's message

// What is wrong with the result frame so far, empty while it may still
// become a whole one of at most `limit` bytes.
std::string frame_fault(const std::string& frame, std::size_t dropped, std::size_t limit) {
  if (frame.size() < frame_header) return {};
  std::uint64_t size = 0;
  std::memcpy(&size, frame.data() + 1, 8);
  if (frame[0] != 'R' && frame[0] != 'T' && frame[0] != 'L' && frame[0] != 'M') return "a result frame of unknown kind";
  if (frame[0] == 'L' || frame[0] == 'M') limit = max_notice;
  if (size > limit)
    return "a result frame announcing " + std::to_string(size) + " bytes, beyond the limit of " + std::to_string(limit);
  if (dropped > 0 || frame.size() > frame_header + size)
    return "more bytes in the result pipe than the frame announced";
  return {};
}

// ---- the helper, the reaper and the worker (after fork: one thread each)

// What the worker needs from its ancestors.
struct Setup {
  const std::function<std::string()>* work;
  const Options* options;
  Page* page;
  const std::filesystem::path* scratch;
  int result_fd, out_fd, err_fd;  // write ends
  int result_r, out_r, err_r;     // read ends, closed in the children
  pid_t tool, helper;
  const char* cgroup_procs;  // the memory cgroup's list of processes, or null
  std::uint64_t memory_limit;
  int relay_w[max_written_here];  // the WrittenHere pipes' write ends (-1: none)...
  int relay_r[max_written_here];  // ...and read ends, closed in the children
};

void close_relay_ends(const int (&fds)[max_written_here]) {
  for (const int fd : fds)
    if (fd >= 0) ::close(fd);
}

bool write_file(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write_all(fd, text.data(), text.size());
  return ::close(fd) == 0 && ok;
}

// Makes this process's next child the first process of a new PID namespace,
// inside a new user namespace that maps this user and group to themselves
// (so that no capability of this process's reaches beyond the namespaces,
// root's included), or, where user namespaces are refused, on its own where
// this process may (root).
bool in_user_namespace = false;  // set in the helper, inherited by the worker

bool enter_pid_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0) {
    // Its own maps are written while it is dumpable: otherwise they belong to
    // root.
    ::prctl(PR_SET_DUMPABLE, 1);
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
    write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    ::prctl(PR_SET_DUMPABLE, 0);
    in_user_namespace = true;
    return true;
  }
  return ::unshare(CLONE_NEWPID) == 0;
}

// Outside a user namespace: drops the capabilities that would let a worker
// run as root signal or trace past the filter, lift its limits, or join the
// tool's namespaces (setns).
void drop_reaching_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  for (const int cap : {CAP_KILL, CAP_SYS_PTRACE, CAP_SYS_RESOURCE, CAP_SYS_ADMIN}) {
    const auto bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  ::syscall(SYS_capset, &header, data);
}

// Calls f(mask, value) for blocks of 32-bit numbers, each the numbers n with
// (n & mask) == value, that together are [lo, hi] exactly.
template <class F>
void for_each_block(std::uint64_t lo, std::uint64_t hi, F f) {
  constexpr std::uint64_t all = 0xffffffffu;
  while (lo <= hi) {
    std::uint64_t size = lo == 0 ? all + 1 : lo & (~lo + 1);  // the largest block aligned at lo...
    while (lo + size - 1 > hi) size >>= 1;                    // ...that ends within hi
    f(all & ~(size - 1), lo);
    lo += size;
  }
}

// Refuses (EPERM) every signal aimed outside the worker's own process group,
// and the other ways to reach into another process. The worker leads its
// group, so its pid s is also the group's number: kill() may name 0, s or
// -s; tgkill, tkill, rt_sigqueueinfo and rt_tgsigqueueinfo may name the
// worker's own thread group s; pidfd_send_signal, process_vm_writev and
// ptrace attaching are refused outright. The kernel reads a pid as the low
// 32 bits of its register, so only those are compared (a masked comparison:
// a plain one would let a pid with high bits set through). False when the
// filter cannot be made or loaded, with errno set.
bool refuse_signals_outside() {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) {
    errno = ENOMEM;
    return false;
  }
  int failed = 0;
  const auto add = [&](int syscall, unsigned count, scmp_arg_cmp first, scmp_arg_cmp second) {
    if (const int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), syscall, count, first, second);
        rc != 0 && !failed)
      failed = -rc;
  };
  // Refuses `syscall` where its argument `arg` (0 or 1; with 1, argument 0
  // is `which`) lies in [lo, hi].
  const auto refuse_range = [&](int syscall, unsigned arg, std::uint64_t which, std::uint64_t lo, std::uint64_t hi) {
    for_each_block(lo, hi, [&](std::uint64_t mask, std::uint64_t value) {
      if (arg == 0)
        add(syscall, 1, SCMP_A0_64(SCMP_CMP_MASKED_EQ, mask, value), {});
      else
        add(syscall, 2, SCMP_A0_64(SCMP_CMP_MASKED_EQ, 0xffffffffu, which),
            SCMP_A1_64(SCMP_CMP_MASKED_EQ, mask, value));
    });
  };
  // Every 32-bit value of the argument but `allowed` (ascending, within 0 ..
  // 2^32 - 1).
  const auto refuse_all_but = [&](int syscall, std::initializer_list<std::uint64_t> allowed, unsigned arg = 0,
                                  std::uint64_t which = 0) {
    std::uint64_t from = 0;
    for (const std::uint64_t a : allowed) {
      if (a > from) refuse_range(syscall, arg, which, from, a - 1);
      from = a + 1;
    }
    if (from <= 0xffffffffu) refuse_range(syscall, arg, which, from, 0xffffffffu);
  };
  const auto self = static_cast<std::uint64_t>(static_cast<std::uint32_t>(::getpid()));
  const auto minus_self = static_cast<std::uint64_t>(static_cast<std::uint32_t>(-::getpid()));
  refuse_all_but(SCMP_SYS(kill), {0, self, minus_self});
  for (const int syscall : {SCMP_SYS(tgkill), SCMP_SYS(tkill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(rt_tgsigqueueinfo)})
    refuse_all_but(syscall, {self});
  // Another process's limits, priority, scheduling and processors: only 0
  // (the caller) and the worker itself may be named, so the tool, its
  // ancestors and every other process of the user keep theirs.
  for (const int syscall :
       {SCMP_SYS(prlimit64), SCMP_SYS(sched_setaffinity), SCMP_SYS(sched_setscheduler), SCMP_SYS(sched_setparam),
        SCMP_SYS(sched_setattr), SCMP_SYS(migrate_pages), SCMP_SYS(move_pages)})
    refuse_all_but(syscall, {0, self});
  // setpriority(which, who) and ioprio_set(which, who): a process or a group
  // only as 0 or the worker, never every process of a user.
  for (const auto& [syscall, process, group, user] :
       {std::array<std::uint64_t, 4>{static_cast<std::uint64_t>(SCMP_SYS(setpriority)), PRIO_PROCESS, PRIO_PGRP,
                                     PRIO_USER},
        std::array<std::uint64_t, 4>{static_cast<std::uint64_t>(SCMP_SYS(ioprio_set)), 1, 2, 3}}) {  // IOPRIO_WHO_*
    for (const std::uint64_t which : {process, group}) refuse_all_but(static_cast<int>(syscall), {0, self}, 1, which);
    add(static_cast<int>(syscall), 1, SCMP_A0_64(SCMP_CMP_MASKED_EQ, 0xffffffffu, user), {});
  }
  for (const int syscall : {SCMP_SYS(pidfd_send_signal), SCMP_SYS(process_vm_writev)})
    if (const int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), syscall, 0); rc != 0 && !failed) failed = -rc;
  for (const long request : {PTRACE_ATTACH, PTRACE_SEIZE})
    if (const int rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(ptrace), 1,
                                          SCMP_A0_64(SCMP_CMP_EQ, static_cast<scmp_datum_t>(request)));
        rc != 0 && !failed)
      failed = -rc;
  if (!failed)
    if (const int rc = ::seccomp_load(ctx); rc != 0) failed = -rc;
  ::seccomp_release(ctx);
  errno = failed;
  return failed == 0;
}

// The bytes of address space this process has now; 0 when unknown. Allocates
// nothing: it runs in the phase hook, also when memory has run out.
// The worker's /proc/self/statm, opened at its first reading and read again
// from the start at each (a setup is measured by two, and a simulation
// measures many): opened again should the module have closed it.
std::atomic<int> statm_fd{-1};

std::uint64_t address_space() {
  char text[64] = {};
  ssize_t n = -1;
  for (int attempt = 0; attempt < 2 && n <= 0; ++attempt) {
    int fd = statm_fd.load(std::memory_order_relaxed);
    if (fd < 0 || attempt > 0) {
      fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return 0;
      const int old = statm_fd.exchange(fd);
      if (old >= 0 && old != fd) ::close(old);
    }
    n = ::pread(fd, text, sizeof text - 1, 0);
  }
  if (n <= 0) return 0;
  return std::strtoull(text, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

#ifdef VORSA_SANITIZE_BUILD
constexpr bool sanitized = true;  // the sanitizers reserve terabytes of address space: no RLIMIT_AS
#else
constexpr bool sanitized = false;
#endif

// The bytes malloc has handed out and not taken back, in every arena and in
// the blocks it mapped on their own. Allocates nothing.
std::uint64_t allocated_bytes() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<std::uint64_t>(m.uordblks) + static_cast<std::uint64_t>(m.hblkhd);
}

// ---- the tool's output directories: not the module's to write

// The directories of the tool's own output files (the WrittenHere
// descriptors that are regular files: the unnamed or temporary file the tool
// renames over its target), as /proc names them now. In the worker, before
// those descriptors are replaced by pipes.
std::vector<std::string> output_directories(const Page* page) {
  std::vector<std::string> out;
  for (const auto& r : page->relays) {
    const int fd = r.fd.load();
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    char link[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n <= 0 || link[0] != '/') continue;
    std::string path(link, static_cast<std::size_t>(n));
    path.resize(std::max<std::size_t>(path.rfind('/'), 1));
    out.push_back(path);
  }
  return out;
}

// Where the worker may make a mount namespace of its own (in its user
// namespace, or as root): each of `dirs` becomes read-only there, so that
// the worker and all it starts can write, make, remove or rename nothing in
// it, the target included; and the descriptors it inherited of those
// directories and of files in them are closed, so that none reaches past
// the read-only view. Everything else stays as it was. False where nothing
// was made read-only.
bool protect_output_directories(const std::vector<std::string>& dirs) {
  if (dirs.empty() || ::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::vector<std::pair<dev_t, ino_t>> ids;
  bool all = true;
  for (const auto& dir : dirs) {
    struct stat st {};
    struct statvfs fs {};
    if (::stat(dir.c_str(), &st) != 0 || ::statvfs(dir.c_str(), &fs) != 0) {
      all = false;
      continue;
    }
    // A shared sticky directory (/tmp, /var/tmp, /dev/shm) is everyone's
    // scratch space, the tool's own libraries' temporary files among them
    // (the plotting library's): left writable, the file in it unprotected.
    if (st.st_mode & S_ISVTX) {
      all = false;
      continue;
    }
    ids.emplace_back(st.st_dev, st.st_ino);
    // A remount keeps the flags the mount was given (a namespace may not
    // drop them), read-only added.
    unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
    for (const auto& [vfs, ms] : {std::pair{ST_NOSUID, MS_NOSUID}, std::pair{ST_NODEV, MS_NODEV},
                                  std::pair{ST_NOEXEC, MS_NOEXEC}, std::pair{ST_NOATIME, MS_NOATIME},
                                  std::pair{ST_NODIRATIME, MS_NODIRATIME}, std::pair{ST_RELATIME, MS_RELATIME}})
      if (fs.f_flag & vfs) flags |= ms;
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, flags, nullptr) != 0)
      all = false;
  }
  // The tool's own descriptors of the directories (it holds each target's
  // open) and of files in them lead to the writable mount: closed.
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(fds);
    std::vector<int> close_these;
    while (const dirent* e = ::readdir(fds)) {
      const int fd = std::atoi(e->d_name);
      struct stat st {};
      if (e->d_name[0] == '.' || fd <= 2 || fd == own || ::fstat(fd, &st) != 0) continue;
      bool inside = std::find(ids.begin(), ids.end(), std::pair{st.st_dev, st.st_ino}) != ids.end();
      if (!inside && S_ISREG(st.st_mode)) {
        char link[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
        const std::string path = n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
        inside = std::any_of(dirs.begin(), dirs.end(),
                             [&](const std::string& d) { return path.starts_with(d == "/" ? d : d + "/"); });
      }
      if (inside) close_these.push_back(fd);
    }
    ::closedir(fds);
    for (const int fd : close_these) ::close(fd);
  }
  return all;
}

[[noreturn]] void worker_main(const Setup& s, pid_t reaper, bool in_namespace) {
  statm_fd.store(-1);  // one the tool opened reads the tool's
  // A session of its own, which also makes it lead a process group: the
  // module has no controlling terminal, so it can neither write to the
  // user's terminal through /dev/tty, push input into it (TIOCSTI), change
  // its settings, nor be stopped for reading it.
  ::setsid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != reaper) ::_exit(124);  // the reaper died before prctl
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGXFSZ}) ::signal(sig, SIG_DFL);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    if (null_fd != 0) ::close(null_fd);
  } else {
    ::close(0);
  }
  ::dup2(s.out_fd, 1);
  ::dup2(s.err_fd, 2);
  // The tool's output files: pipes to the parent, under their own numbers,
  // in directories the worker sees read-only where it can.
  const auto outputs = output_directories(s.page);
  for (std::size_t i = 0; i < max_written_here; ++i)
    if (const int fd = s.page->relays[i].fd.load(); fd >= 0 && s.relay_w[i] >= 0) ::dup2(s.relay_w[i], fd);
  close_relay_ends(s.relay_w);
  protect_output_directories(outputs);
  if (!in_user_namespace) drop_reaching_capabilities();
  if (!in_namespace && !refuse_signals_outside()) {
    s.page->filter_error.store(errno ? errno : EINVAL);
    ::_exit(122);
  }
  if (s.memory_limit) {
    const std::uint64_t cap = address_space() + s.memory_limit;
    const rlimit as{cap, cap};
    if (::setrlimit(RLIMIT_AS, &as) == 0) child_memory_limit = s.memory_limit;
    // A memory file, a file in /dev/shm or any other the worker writes holds
    // at most the limit; its own output files are the parent's to write.
    const rlimit file_size{s.memory_limit, s.memory_limit};
    ::setrlimit(RLIMIT_FSIZE, &file_size);
  }
  own_pid = ::getpid();
  shared_page = s.page;
  ::pthread_atfork(nullptr, note_fork, mark_copy);
  child_scratch = *s.scratch;
  host::set_phase_hook(report_phase);
  child_main(*s.work, s.result_fd, s.options->result_limit);
}

// The children of this process, as /proc lists them.
std::vector<pid_t> children() {
  std::ifstream list("/proc/thread-self/children");
  std::vector<pid_t> out;
  for (pid_t p; list >> p;) out.push_back(p);
  return out;
}

// Starts the worker, waits for it and records how it ended, then kills and
// reaps whatever it left: in a PID namespace this process is its first one,
// and its end kills the rest; otherwise it is a subreaper, and every orphan
// of the worker's comes back to it here.
[[noreturn]] void reaper_main(const Setup& s, bool in_namespace) {
  const pid_t self = ::getpid();
  const pid_t worker = ::fork();
  if (worker == 0) worker_main(s, self, in_namespace);
  if (worker < 0) ::_exit(123);
  ::close(s.result_fd);
  ::close(s.out_fd);
  ::close(s.err_fd);
  close_relay_ends(s.relay_w);
  // The worker makes its own session (and group) first thing: a kill of
  // its group before that finds none, and the kill of the worker itself
  // takes it.
  if (!in_namespace) s.page->worker.store(worker);
  int status = 0;
  for (;;) {
    const pid_t w = ::waitpid(-1, &status, 0);
    // A worker (or a thread of it) that asked to be traced by this process
    // (PTRACE_TRACEME) stops at its next signal: it is let go at once, the
    // signal delivered as it would have been, and nothing traces it.
    if (w > 0 && WIFSTOPPED(status)) {
      ::ptrace(PTRACE_DETACH, w, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
      continue;
    }
    if (w == worker) break;
    if (w < 0 && errno != EINTR) ::_exit(123);
  }
  s.page->worker_status.store(status);
  s.page->worker_ended.store(1);
  if (in_namespace) ::_exit(0);  // the kernel kills the rest of the namespace
  for (;;) {
    const auto left = children();
    for (const pid_t p : left) ::kill(p, SIGKILL);
    const pid_t w = ::waitpid(-1, nullptr, left.empty() ? WNOHANG : 0);
    if (w < 0 && errno == ECHILD) break;
    if (w == 0) ::usleep(1000);  // an orphan on its way here
  }
  ::_exit(0);
}

// The forked helper: leads the run's process group, makes the namespace if it
// can, and runs the reaper, in the namespace as its first process.
[[noreturn]] void helper_main(Setup s) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != s.tool) ::_exit(124);  // the parent died before prctl
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  ::close(s.result_r);
  ::close(s.out_r);
  ::close(s.err_r);
  close_relay_ends(s.relay_r);
  // Into the run's memory cgroup first: the worker and all it starts are
  // counted there.
  if (s.cgroup_procs) write_file(s.cgroup_procs, "0");
  s.helper = ::getpid();
  const bool in_namespace = s.options->pid_namespace && enter_pid_namespace();
  s.page->isolation.store(in_namespace ? 1 : 2);
  if (!in_namespace) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    reaper_main(s, false);
  }
  const pid_t first = ::fork();
  if (first == 0) {
    // Its parent is outside the namespace (getppid() is 0 here); should the
    // helper die before this, the parent's kill of the helper's group still
    // takes this process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    reaper_main(s, true);
  }
  if (first < 0) ::_exit(123);
  ::close(s.result_fd);
  ::close(s.out_fd);
  ::close(s.err_fd);
  close_relay_ends(s.relay_w);
  while (::waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// ---- the helper on this process's memory
//
// A copy of a large process (the Python interpreter) costs a millisecond or
// more to make and as much to end, in page tables alone. So the helper is not
// a copy: it is a process of its own (own fd table, signal handlers, PID and
// namespaces) on this process's memory, clone(CLONE_VM), the first process of
// the new namespaces where they can be made (or a subreaper where not), and
// the worker, a copy made by fork() there, is the one copy a run makes. While
// the helper starts the worker, the tool's thread that started it waits with
// every signal blocked, making no call of the C library, so that the helper
// may use that thread's state (its errno, its malloc cache, the locks fork()
// takes) as that thread would; once the worker is forked the helper tells it
// so, and from then on makes raw system calls only, touching nothing of this
// process's but its own stack and the shared page.

// A system call that leaves errno alone: the negated error number, or the
// result.
long raw_syscall(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0) {
  long result;
  register long r10 asm("r10") = a4;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10) : "rcx", "r11", "memory");
  return result;
}

void raw_futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t value, long nanoseconds) {
  const timespec t{0, nanoseconds};
  raw_syscall(SYS_futex, reinterpret_cast<long>(&word), FUTEX_WAIT, value, reinterpret_cast<long>(&t));
}

[[noreturn]] void raw_exit(int status) {
  for (;;) raw_syscall(SYS_exit_group, status);
}

struct SharedLaunch {
  Setup setup;
  bool in_namespace = false, user_namespace = false;
  uid_t uid = 0;  // the user and group, as this process's namespace knows them
  gid_t gid = 0;
  sigset_t tool_mask{};  // the starting thread's mask, the worker's
  int tool_pidfd = -1;   // this process, to see that it did not die before PR_SET_PDEATHSIG
  // 0 while the helper uses the starting thread's state; 1 once it no
  // longer does (the worker forked, or not).
  std::atomic<std::uint32_t> released{0};
};

// The worker's own maps in the user namespace its helper made (the helper
// never writes a file there, so it needs none): the user and group to
// themselves, their numbers read before the namespace was made (in it they
// read as the overflow ids until mapped). Written while the worker's memory,
// a copy of its own, is dumpable: otherwise they belong to root.
void map_own_ids(uid_t uid, gid_t gid) {
  ::prctl(PR_SET_DUMPABLE, 1);
  write_file("/proc/self/setgroups", "deny");
  write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n");
  write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
  ::prctl(PR_SET_DUMPABLE, 0);
}

// Kills and reaps every process left to this subreaper, reading its
// children from /proc with raw calls.
void raw_reap_all() {
  for (;;) {
    bool any = false;
    const long fd =
        raw_syscall(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/thread-self/children"), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char buffer[4096];
      long pid = -1;
      for (long n; (n = raw_syscall(SYS_read, fd, reinterpret_cast<long>(buffer), sizeof buffer)) > 0;)
        for (long i = 0; i < n; ++i) {
          if (buffer[i] >= '0' && buffer[i] <= '9') {
            pid = (pid < 0 ? 0 : pid * 10) + (buffer[i] - '0');
          } else if (pid > 0) {
            raw_syscall(SYS_kill, pid, SIGKILL);
            any = true;
            pid = -1;
          }
        }
      if (pid > 0) raw_syscall(SYS_kill, pid, SIGKILL), any = true;
      raw_syscall(SYS_close, fd);
    }
    const long w = raw_syscall(SYS_wait4, -1, 0, any ? 0 : WNOHANG, 0);
    if (w == -ECHILD) return;
    if (w == 0) {
      const timespec t{0, 1000000};  // an orphan on its way here
      raw_syscall(SYS_nanosleep, reinterpret_cast<long>(&t), 0);
    }
  }
}

int shared_helper_main(void* argument) {
  auto& launch = *static_cast<SharedLaunch*>(argument);
  const Setup& s = launch.setup;
  // The starting thread's state, as that thread would use it, until released.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (launch.tool_pidfd >= 0) {
    pollfd tool{launch.tool_pidfd, POLLIN, 0};
    if (::poll(&tool, 1, 0) != 0) ::_exit(124);  // the tool died before prctl
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
  ::close(s.result_r);
  ::close(s.out_r);
  ::close(s.err_r);
  close_relay_ends(s.relay_r);
  const bool in_namespace = launch.in_namespace;
  Page* const page = s.page;
  page->isolation.store(in_namespace ? 1 : 2);
  if (!in_namespace) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t self = in_namespace ? 1 : ::getpid();
  const pid_t worker = ::fork();
  if (worker == 0) {
    // Into the run's memory cgroup first, the worker alone: all it starts is
    // counted there, and the helper, whose memory is the tool's, is never
    // what the kernel ends when the cgroup runs out.
    if (s.cgroup_procs) write_file(s.cgroup_procs, "0");
    ::pthread_sigmask(SIG_SETMASK, &launch.tool_mask, nullptr);
    in_user_namespace = launch.user_namespace;
    if (in_user_namespace) map_own_ids(launch.uid, launch.gid);
    worker_main(s, self, in_namespace);
  }
  ::close(s.result_fd);
  ::close(s.out_fd);
  ::close(s.err_fd);
  close_relay_ends(s.relay_w);
  // The worker makes its own session (and so its own group): a setpgid here
  // could come first and make its setsid() fail.
  if (worker > 0 && !in_namespace) page->worker.store(worker);
  // Released: from here on, raw system calls only.
  launch.released.store(1, std::memory_order_release);
  raw_syscall(SYS_futex, reinterpret_cast<long>(&launch.released), FUTEX_WAKE, 1);
  if (worker < 0) raw_exit(123);
  int status = 0;
  for (;;) {
    const long w = raw_syscall(SYS_wait4, -1, reinterpret_cast<long>(&status), 0, 0);
    // A worker (or a thread of it) that asked to be traced by this process
    // (PTRACE_TRACEME) stops at its next signal: it is let go at once, the
    // signal delivered as it would have been, and nothing traces it.
    if (w > 0 && WIFSTOPPED(status)) {
      raw_syscall(SYS_ptrace, PTRACE_DETACH, w, 0, WSTOPSIG(status));
      continue;
    }
    if (w == worker) break;
    if (w < 0 && w != -EINTR) raw_exit(123);
  }
  page->worker_status.store(status);
  page->worker_ended.store(1);
  if (!in_namespace) raw_reap_all();  // in a namespace, the kernel kills the rest at this exit
  raw_exit(0);
}

// The helper's stack, which the worker keeps as its own: 8 MiB above a guard
// page, mapped for the run (not kept per thread: a thread-local's destructor
// would unmap it under a worker whose module calls exit()). Unmapped once the
// helper is reaped (here, if the run did not).
class HelperStack {
 public:
  static constexpr std::size_t size = std::size_t{8} << 20;
  HelperStack() {
    guard_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    memory_ = ::mmap(nullptr, size + guard_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory_ == MAP_FAILED) throw EnvironmentError(std::string("cannot map a stack: ") + std::strerror(errno));
    ::mprotect(memory_, guard_, PROT_NONE);
  }
  ~HelperStack() {
    if (helper_ > 0) {
      ::kill(helper_, SIGKILL);
      while (::waitpid(helper_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    ::munmap(memory_, size + guard_);
  }
  HelperStack(const HelperStack&) = delete;
  HelperStack& operator=(const HelperStack&) = delete;
  void* top() const { return static_cast<char*>(memory_) + guard_ + size; }
  void started(pid_t helper) { helper_ = helper; }
  void reaped() { helper_ = 0; }

 private:
  void* memory_ = nullptr;
  std::size_t guard_ = 0;
  pid_t helper_ = 0;
};

// Starts the helper on this process's memory and returns once it has forked
// the worker (or failed to): the helper's pid, or -1 with errno set.
pid_t start_shared_helper(SharedLaunch& launch, HelperStack& stack, const Options& options) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &launch.tool_mask);
  launch.tool_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  launch.uid = ::geteuid();
  launch.gid = ::getegid();
  constexpr int shared = CLONE_VM | SIGCHLD;
  pid_t pid = -1;
  if (options.pid_namespace) {
    launch.in_namespace = launch.user_namespace = true;
    pid = ::clone(shared_helper_main, stack.top(), shared | CLONE_NEWUSER | CLONE_NEWPID, &launch);
    if (pid < 0) {
      launch.user_namespace = false;
      pid = ::clone(shared_helper_main, stack.top(), shared | CLONE_NEWPID, &launch);
    }
  }
  if (pid < 0) {
    launch.in_namespace = launch.user_namespace = false;
    pid = ::clone(shared_helper_main, stack.top(), shared, &launch);
  }
  const int error = errno;
  if (pid > 0) {
    stack.started(pid);
    // No call of the C library until released (raw calls leave errno alone);
    // a helper that died first releases nothing.
    while (launch.released.load(std::memory_order_acquire) == 0) {
      raw_futex_wait(launch.released, 0, 5000000);
      siginfo_t info{};
      if (launch.released.load(std::memory_order_acquire) == 0 &&
          raw_syscall(SYS_waitid, P_PID, pid, reinterpret_cast<long>(&info), WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid)
        break;
    }
  }
  if (launch.tool_pidfd >= 0) ::close(launch.tool_pidfd);
  ::pthread_sigmask(SIG_SETMASK, &launch.tool_mask, nullptr);
  errno = error;
  return pid;
}

// ---- the memory cgroup of a run

// Where this process may make memory cgroups of its own: a folder of the v2
// hierarchy whose children get the memory controller, or the folder of its
// group in v1's memory hierarchy. Found once; empty where there is none, or
// where making one failed once.
struct CgroupPlace {
  std::string dir;
  bool v2 = false;
};

// This process's group in the hierarchy mounted at `mount` (the v2 one when
// `controller` is empty), from /proc/self/cgroup.
std::optional<std::string> own_group(const std::string& controller) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    const std::string list = line.substr(a + 1, b - a - 1);
    bool match = controller.empty() ? line.compare(0, a, "0") == 0 && list.empty() : false;
    for (std::size_t from = 0; !controller.empty() && from <= list.size();) {
      const auto comma = std::min(list.find(',', from), list.size());
      if (list.compare(from, comma - from, controller) == 0) match = true;
      from = comma + 1;
    }
    if (match) return line.substr(b + 1);
  }
  return std::nullopt;
}

std::optional<CgroupPlace> find_cgroup_place() {
  std::ifstream in("/proc/self/mountinfo");
  std::string v2_mount, v1_mount;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string skip, mount, word;
    fields >> skip >> skip >> skip >> skip >> mount;
    while (fields >> word && word != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    if (type == "cgroup2" && v2_mount.empty()) v2_mount = mount;
    if (type == "cgroup" && ("," + options + ",").find(",memory,") != std::string::npos) v1_mount = mount;
  }
  if (!v2_mount.empty())
    if (const auto group = own_group("")) {
      // Only where the memory controller is given to this group's children
      // already: the tool changes no controller of the machine's.
      const std::string dir = v2_mount + (*group == "/" ? "" : *group);
      std::ifstream controllers(dir + "/cgroup.subtree_control");
      std::string list;
      std::getline(controllers, list);
      if ((" " + list + " ").find(" memory ") != std::string::npos) return CgroupPlace{dir, true};
    }
  if (!v1_mount.empty())
    if (const auto group = own_group("memory")) return CgroupPlace{v1_mount + (*group == "/" ? "" : *group), false};
  return std::nullopt;
}

std::mutex cgroup_mutex;
std::optional<CgroupPlace> cgroup_place;
bool cgroup_looked = false;

// A fresh memory cgroup for one run, removed by the destructor once the
// run's processes are gone.
class MemoryCgroup {
 public:
  // Empty where none can be made.
  static std::unique_ptr<MemoryCgroup> make(std::uint64_t limit) {
    static std::atomic<unsigned> next{0};
    CgroupPlace place;
    {
      const std::lock_guard lock(cgroup_mutex);
      if (!cgroup_looked) {
        cgroup_place = find_cgroup_place();
        cgroup_looked = true;
      }
      if (!cgroup_place) return nullptr;
      place = *cgroup_place;
    }
    auto group = std::unique_ptr<MemoryCgroup>(new MemoryCgroup);
    group->v2_ = place.v2;
    group->dir_ = place.dir + "/vorsa-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
    if (::mkdir(group->dir_.c_str(), 0700) != 0) {
      group->dir_.clear();
      return forget();
    }
    const std::string bytes = std::to_string(limit);
    const bool limited = place.v2 ? write_file((group->dir_ + "/memory.max").c_str(), bytes)
                                  : write_file((group->dir_ + "/memory.limit_in_bytes").c_str(), bytes);
    if (!limited) return forget();  // the destructor removes the folder
    // Nothing of it goes to swap instead.
    if (place.v2)
      write_file((group->dir_ + "/memory.swap.max").c_str(), "0");
    else
      write_file((group->dir_ + "/memory.memsw.limit_in_bytes").c_str(), bytes);
    group->procs_ = group->dir_ + "/cgroup.procs";
    return group;
  }
  ~MemoryCgroup() {
    if (dir_.empty()) return;
    for (int i = 0; i < 100 && ::rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) ::usleep(1000);
  }
  const char* procs() const { return procs_.c_str(); }
  // Whether the kernel ended a process of the group for its limit.
  bool oom_killed() const {
    std::ifstream in(dir_ + (v2_ ? "/memory.events" : "/memory.oom_control"));
    std::string key;
    for (std::uint64_t value = 0; in >> key >> value;)
      if (key == "oom_kill") return value > 0;
    return false;
  }

 private:
  MemoryCgroup() = default;
  // This machine lets this process make no group: not tried again.
  static std::unique_ptr<MemoryCgroup> forget() {
    const std::lock_guard lock(cgroup_mutex);
    cgroup_place.reset();
    return nullptr;
  }
  std::string dir_, procs_;
  bool v2_ = false;
};

// This process's resident memory in bytes; 0 when unknown.
std::uint64_t resident_memory() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// What the cgroup may hold beyond the limit and this process's resident
// memory: the kernel's own memory for the worker (page tables, descriptors).
constexpr std::uint64_t cgroup_slack = std::uint64_t{16} << 20;

// ---- WrittenHere: the registry, and the parent's writing

struct Registered {
  std::atomic<int> fd{-1};
  std::atomic<int> error{0};
};
std::array<Registered, max_written_here> written_here{};
std::mutex written_here_mutex;

// One WrittenHere descriptor during a run: the pipe from the worker, the
// bytes read from it and not yet written, and how the descriptor is written
// without blocking this process: a regular file or a block device at once, a
// pipe as far as it has room, a socket with MSG_DONTWAIT, anything else (a
// terminal, a character device) a page at a time once poll says it may.
struct Relay {
  enum class Kind { file, pipe, socket, other };
  int target = -1;
  Kind kind = Kind::other;
  Fd pipe;
  RelaySlot* slot = nullptr;
  Registered* registered = nullptr;
  std::string pending;
  std::size_t done = 0;
  bool blocked = false;  // waits for POLLOUT

  bool holds() const { return done < pending.size(); }

  void fail(int error) {
    slot->error.store(error);
    int expected = 0;
    registered->error.compare_exchange_strong(expected, error);
    pending.clear();
    done = 0;
  }

  // Reads what the pipe holds, when nothing is left to write; false when
  // the pipe gave nothing.
  bool read_in() {
    if (pipe.fd < 0 || holds()) return false;
    slot->busy.store(1);
    pending.resize(std::size_t{1} << 20);
    done = 0;
    ssize_t n;
    while ((n = ::read(pipe.fd, pending.data(), pending.size())) < 0 && errno == EINTR) {
    }
    pending.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n == 0) pipe.reset();
    if (slot->error.load()) pending.clear();  // a descriptor that failed: read and dropped
    if (!holds()) slot->busy.store(0);
    return n > 0;
  }

  // Writes what it can without blocking; true when it wrote something.
  bool write_out(bool may) {
    bool wrote = false;
    blocked = false;
    while (holds()) {
      std::size_t want = pending.size() - done;
      if (kind == Kind::pipe) {
        int queued = 0;
        const int size = ::fcntl(target, F_GETPIPE_SZ);
        if (size > 0 && ::ioctl(target, FIONREAD, &queued) == 0) {
          const std::size_t room = queued < size ? static_cast<std::size_t>(size - queued) : 0;
          // A full pipe whose readers are gone says POLLERR, and stays full:
          // the write is tried, and fails with EPIPE.
          pollfd end{target, POLLOUT, 0};
          if (room == 0 && !(::poll(&end, 1, 0) == 1 && (end.revents & POLLERR))) {
            blocked = true;
            return wrote;
          }
          if (room > 0) want = std::min(want, room);
        }
      } else if (kind == Kind::other) {
        if (!may) {
          blocked = true;
          return wrote;
        }
        want = std::min<std::size_t>(want, 4096);
      }
      const ssize_t n = kind == Kind::socket ? ::send(target, pending.data() + done, want, MSG_DONTWAIT | MSG_NOSIGNAL)
                                             : write_without_sigpipe(target, pending.data() + done, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        blocked = true;
        return wrote;
      }
      if (n <= 0) {
        fail(n < 0 ? errno : EIO);
        break;
      }
      done += static_cast<std::size_t>(n);
      wrote = true;
      may = kind != Kind::other;  // a page at a time there
    }
    if (!holds()) {
      pending.clear();
      done = 0;
      slot->busy.store(0);
    }
    return wrote;
  }
};

Relay::Kind kind_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Relay::Kind::other;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Relay::Kind::file;
  if (S_ISFIFO(st.st_mode)) return Relay::Kind::pipe;
  if (S_ISSOCK(st.st_mode)) return Relay::Kind::socket;
  return Relay::Kind::other;
}

// Milliseconds to wait in poll for `until` (rounded up), at least 0.
int wait_ms(std::chrono::steady_clock::time_point until) {
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

}  // namespace

TransientLine::TransientLine(int fd, std::string_view erase) {
  if (erase.size() > sizeof line_erase) throw std::invalid_argument("a transient line's erasure of more than 16 bytes");
  if (line_fd.load() >= 0) throw std::logic_error("a second transient line");
  install_handlers();
  line_shown.store(false);
  std::memcpy(line_erase, erase.data(), erase.size());
  line_erase_size = erase.size();
  line_fd.store(fd);
}

TransientLine::~TransientLine() {
  (void)erase_line();
  line_fd.store(-1);
}

void TransientLine::mark_shown() { line_shown.store(true); }

bool TransientLine::shown() const { return line_shown.load(); }

bool TransientLine::erase() { return erase_line(); }

CleanupOnSignal::CleanupOnSignal(std::function<void()> cleanup) {
  static std::size_t next = 0;
  id_ = ++next;
  signal_cleanups().emplace_back(id_, std::move(cleanup));
}

CleanupOnSignal::~CleanupOnSignal() {
  auto& list = signal_cleanups();
  std::erase_if(list, [&](const auto& e) { return e.first == id_; });
}

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::tool:
      return "the tool's own code";
    case Phase::loading:
      return "its initialisers or finalisers (while loading or unloading it)";
    case Phase::entry:
      return "its entry point";
    case Phase::builder:
      return "its builder";
    case Phase::setup:
      return "its setup";
    case Phase::callback:
      return "a callback";
    case Phase::cleanup:
      return "its cleanup";
  }
  return "?";
}

void confine_alone() {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  drop_reaching_capabilities();
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !refuse_signals_outside())
    throw EnvironmentError(std::string("cannot load the seccomp filter that keeps the module's signals in its own "
                                       "process group: ") +
                           std::strerror(errno));
}

void report_progress(double done, double total) {
  Page* page = shared_page;
  if (!page) return;
  page->progress_done.store(done, std::memory_order_relaxed);
  page->progress_total.store(total, std::memory_order_relaxed);
}

void report_phase(Phase phase) {
  Page* page = shared_page;
  if (!page) return;
  if (copied) end_copy();
  const bool in = phase != Phase::tool;
  ThreadCalls& t = this_thread;
  // The calls the module gets most often, from many threads at once (the
  // callbacks, and the setups and cleanups past those measured): into the
  // thread's own slot, with the phases nested in them.
  const auto often = [&] {
    return phase == Phase::callback || ((phase == Phase::setup || phase == Phase::cleanup) &&
                                        measured_setups.load(std::memory_order_relaxed) >= max_measured_setups);
  };
  if (t.in_slot_call && t.own_slot_page == page) {
    t.in_module_call = in;
    t.in_slot_call = in;
    t.own_slot->word.store(((in ? t.own_calls : ++t.own_calls) << 4) | (in ? slot_inside : 0) |
                               static_cast<std::uint64_t>(phase),
                           std::memory_order_release);
    t.last_phase = phase;
    return;
  }
  if (in && !t.in_module_call && often()) {
    if (t.own_slot_page != page) {
      const std::uint32_t k = page->slots_taken.fetch_add(1);
      t.own_slot = k < max_call_slots ? &page->slots[k] : nullptr;
      t.own_slot_page = page;
      t.own_calls = 0;
    }
    if (t.own_slot) {
      t.in_module_call = true;
      t.in_slot_call = true;
      t.own_slot->epoch.store(page->entries.load(std::memory_order_relaxed), std::memory_order_relaxed);
      t.own_slot->word.store((++t.own_calls << 4) | slot_inside | static_cast<std::uint64_t>(phase),
                             std::memory_order_release);
      t.last_phase = phase;
      return;
    }
  }
  // The parent reads the count first, then the stamp: a thread that enters
  // stamps before it counts itself in, so a count above 0 never pairs with
  // a stamp of the tool's own time before the call.
  if (in != t.in_module_call) {
    t.in_module_call = in;
    if (in) {
      const bool rare = phase == Phase::loading || phase == Phase::entry || phase == Phase::builder;
      t.measuring_call = rare || (phase != Phase::callback && measured_setups.fetch_add(1) < max_measured_setups);
      if (t.measuring_call) t.space_at_call = address_space();
      page->phase_since.store(stamp(phase));
      page->in_module.fetch_add(1);
    } else {
      page->in_module.fetch_sub(1);
      if (t.measuring_call) {
        const std::uint64_t now = address_space();
        if (now > t.space_at_call) module_growth.fetch_add(now - t.space_at_call);
        t.measuring_call = false;
      }
    }
  }
  if (in) page->entered_at.store(page->entries.fetch_add(1) + 1);
  if (in || page->in_module.load() == 0) page->phase_since.store(stamp(phase));
  t.last_phase = phase;
}

const std::filesystem::path& scratch_directory() { return child_scratch; }

std::string signal_name(int signal) {
  if (const char* abbrev = sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(signal);
}

std::string format_seconds(std::chrono::milliseconds time) {
  const auto ms = time.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(ms) / 1000.0);
  return text;
}

std::chrono::milliseconds parse_time_limit(std::string_view seconds) {
  const std::string s(seconds);
  const auto bad = [&] {
    return std::invalid_argument("malformed time limit '" + s +
                                 "': expected decimal seconds above 0 and at most 86400, e.g. 10 or 0.5");
  };
  if (s.empty() || s.find_first_not_of("0123456789.") != std::string::npos) throw bad();
  char* end = nullptr;
  const double value = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !(value > 0.0) || value > 86400.0) throw bad();
  const auto ms = static_cast<long long>(std::ceil(value * 1000.0));
  return std::chrono::milliseconds(ms);
}

namespace {
std::atomic<std::uint64_t> configured_memory_limit{UINT64_MAX};
std::atomic<std::int64_t> configured_run_time_limit{0};
}  // namespace

void set_run_time_limit(std::chrono::milliseconds limit) { configured_run_time_limit.store(limit.count()); }

std::chrono::milliseconds default_run_time_limit() {
  return std::chrono::milliseconds(configured_run_time_limit.load());
}

void set_memory_limit(std::uint64_t bytes) { configured_memory_limit.store(bytes); }

std::uint64_t physical_memory() {
  static const std::uint64_t bytes = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 0;
  }();
  return bytes;
}

std::uint64_t default_memory_limit() {
  if (const auto configured = configured_memory_limit.load(); configured != UINT64_MAX) return configured;
  return physical_memory() / 2;
}

std::uint64_t parse_memory_limit(std::string_view text) {
  const std::string s(text);
  const auto bad = [&] {
    return std::invalid_argument("malformed memory limit '" + s +
                                 "': expected a whole number of bytes with an optional K, M, G or T (powers of 1024), "
                                 "at least 16M, or 0 for none, e.g. 4G");
  };
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15 || s.size() > digits + 1) throw bad();
  std::uint64_t value = std::stoull(s.substr(0, digits));
  if (s.size() == digits + 1) {
    const std::string units = "KMGT";
    const auto unit = units.find(static_cast<char>(std::toupper(static_cast<unsigned char>(s.back()))));
    if (unit == std::string::npos) throw bad();
    for (std::size_t i = 0; i <= unit; ++i) {
      if (value > (std::uint64_t{1} << 53)) throw bad();
      value *= 1024;
    }
  }
  if (value != 0 && value < (std::uint64_t{16} << 20)) throw bad();
  return value;
}

std::string format_bytes(std::uint64_t bytes) {
  const char* units[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.3g %s", value, units[unit]);
  return text;
}

std::string RunResult::what() const {
  const std::string where = std::string(phase_name(phase));
  const bool in_module = phase != Phase::tool;
  switch (ending) {
    case Ending::returned:
      return "the module returned";
    case Ending::malformed:
      return "the module wrote into the tool's result pipe (" + result + ")";
    case Ending::threw:
      return result;
    case Ending::crashed:
      if (in_module && (signal == SIGTERM || signal == SIGKILL || signal == SIGINT || signal == SIGHUP))
        return "the module's process was ended by " + signal_name(signal) + " (" + strsignal(signal) + ") in " + where;
      return in_module ? "the module crashed with " + signal_name(signal) + " (" + strsignal(signal) + ") in " + where
                       : "the process crashed with " + signal_name(signal) + " (" + strsignal(signal) +
                             ") outside the module calls the tool tracks";
    case Ending::exited:
      return in_module ? "the module ended the process with exit status " + std::to_string(exit_status) + " in " + where
                       : "the process ended with exit status " + std::to_string(exit_status) +
                             " without a result, outside the module calls the tool tracks";
    case Ending::copied:
      return "the module forked a copy of the process in " + where +
             " that went on running the tool's code: the copy was ended, and nothing the run made is used";
    case Ending::over_memory:
      if (signal == SIGXFSZ)
        return "the module wrote a file past the memory limit of " + format_bytes(memory_limit) + " (" +
               std::string(errors::spelled(errors::Option::memory_limit)) +
               "; a file the module's process writes, a memory file among them, may hold no more) in " + where;
      return "the module took more than the memory limit of " + format_bytes(memory_limit) + " (" +
             std::string(errors::spelled(errors::Option::memory_limit)) +
             "), counting its memory files and shared memory, in " + where + ": the kernel ended its process";
    case Ending::timed_out:
      if (whole_run)
        return "the run took longer than its limit of " + format_seconds(run_time_limit) + " (" +
               std::string(errors::spelled(errors::Option::run_timeout)) + "; no single call into the module took " +
               format_seconds(time_limit) + ")";
      if (tool_stuck)
        return "the run made no progress for " + format_seconds(time_limit * run_time_factor) +
               ": the tool's own code ran that long without a call into the module or any output (" +
               std::to_string(run_time_factor) + " times " + std::string(errors::spelled(errors::Option::timeout)) +
               "), as after a module that broke the process";
      if (phase == Phase::callback)
        return "a callback of the module did not return within " + format_seconds(time_limit);
      if (in_module) return "the module's " + where.substr(4) + " did not return within " + format_seconds(time_limit);
      return "the run did not finish within " + format_seconds(time_limit);
  }
  return "?";
}

void set_signal_mode(SignalMode mode) { signal_mode = mode; }

int take_interruption() { return interruption.exchange(0); }

RunResult run(const std::function<std::string()>& work, const Options& options) {
  install_handlers();
  const DefaultSigchld default_sigchld;
  const NotDumpable not_dumpable;
  std::optional<ScratchDirectory> scratch;
  if (options.scratch) scratch.emplace();
  const std::filesystem::path scratch_path = scratch ? scratch->path() : std::filesystem::path();

  void* mapped = ::mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw EnvironmentError(std::string("cannot map a shared page: ") + std::strerror(errno));
  struct Unmap {
    void* p;
    ~Unmap() { ::munmap(p, sizeof(Page)); }
  } unmap{mapped};
  auto* page = new (mapped) Page;

  Fd result_r, result_w, out_r, out_w, err_r, err_w;
  make_pipe(result_r, result_w);
  make_pipe(out_r, out_w);
  make_pipe(err_r, err_w);

  // The tool's output files, each a pipe in the worker.
  std::vector<Relay> relays;
  relays.reserve(max_written_here);
  Fd relay_w[max_written_here];
  {
    const std::lock_guard lock(written_here_mutex);
    for (std::size_t i = 0; i < max_written_here; ++i) {
      const int fd = written_here[i].fd.load();
      if (fd < 0) continue;
      Relay& r = relays.emplace_back();
      make_pipe(r.pipe, relay_w[i]);
      r.target = fd;
      r.kind = kind_of(fd);
      r.slot = &page->relays[i];
      r.registered = &written_here[i];
      r.slot->fd.store(fd);
    }
  }

  const std::uint64_t memory_limit = sanitized ? 0 : options.memory_limit;
  std::unique_ptr<MemoryCgroup> cgroup;
  if (memory_limit) cgroup = MemoryCgroup::make(memory_limit + resident_memory() + cgroup_slack);

  std::fflush(nullptr);
  Setup setup{&work,
              &options,
              page,
              &scratch_path,
              result_w.fd,
              out_w.fd,
              err_w.fd,
              result_r.fd,
              out_r.fd,
              err_r.fd,
              ::getpid(),
              0,
              cgroup ? cgroup->procs() : nullptr,
              memory_limit,
              {},
              {}};
  for (std::size_t i = 0; i < max_written_here; ++i) setup.relay_w[i] = relay_w[i].fd;
  for (std::size_t i = 0; i < max_written_here; ++i) setup.relay_r[i] = -1;
  for (const auto& r : relays) setup.relay_r[r.slot - page->relays] = r.pipe.fd;
  RunSlot slot(page);
  // The sanitizers' runtimes follow every thread and fork: there the helper
  // is a copy made by fork() as the worker is.
  std::optional<HelperStack> stack;
  std::optional<SharedLaunch> launch;
  if (!sanitized) {
    stack.emplace();
    launch.emplace();
    launch->setup = setup;
  }
  if (options.around_fork) options.around_fork(true);
  const pid_t pid = sanitized ? ::fork() : start_shared_helper(*launch, *stack, options);
  if (pid == 0) helper_main(setup);
  if (options.around_fork) options.around_fork(false);
  if (pid < 0) throw EnvironmentError(std::string("cannot fork: ") + std::strerror(errno));
  ::setpgid(pid, pid);  // also here, so the group exists before the parent kills it
  slot.started(pid);
  result_w.reset();
  out_w.reset();
  err_w.reset();
  for (auto& w : relay_w) w.reset();
  // The child's end wakes the poll; without pidfds (an old kernel, a
  // filter), a short poll and waitpid learn it.
  Fd pidfd;
  pidfd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  constexpr int without_pidfd_ms = 20;

  RunResult o;
  o.time_limit = options.time_limit;
  o.run_time_limit = options.run_time_limit;
  o.memory_limit = memory_limit;
  std::string frame;
  std::size_t frame_dropped = 0;
  const Capture captures[3] = {{&frame, &frame_dropped, std::max(options.result_limit, max_notice) + frame_header + 1},
                               {&o.captured_stdout, &o.dropped_stdout, options.capture_limit},
                               {&o.captured_stderr, &o.dropped_stderr, options.capture_limit}};
  Fd* fds[3] = {&result_r, &out_r, &err_r};
  using clock = std::chrono::steady_clock;
  const auto started = clock::now();
  const auto call_limit = std::chrono::nanoseconds(options.time_limit);
  const auto stuck_limit = call_limit * run_time_factor;
  auto last_progress = started;
  bool done = false, timed_out = false, gone = false;
  int signalled = 0;
  std::string malformed;
  // Each thread's slot as last seen, and since when (this process's
  // clock): a slot inside a call that keeps its word for the call limit is
  // a call that did not return. Looked at every eighth of the limit, so a
  // hang is caught between the limit and nine eighths of it, never before.
  std::vector<std::uint64_t> slot_seen;
  std::vector<clock::time_point> slot_since;
  Phase slot_phase = Phase::callback;  // the phase of the slot inside the longest
  const auto sample_slots = [&](clock::time_point now, bool& inside, bool& changed, clock::time_point& oldest) {
    const std::size_t n = std::min<std::size_t>(page->slots_taken.load(), max_call_slots);
    slot_seen.resize(n, 0);
    slot_since.resize(n, started);
    inside = changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t w = page->slots[i].word.load(std::memory_order_acquire);
      if (w != slot_seen[i]) {
        slot_seen[i] = w;
        slot_since[i] = now;
        changed = true;
      }
      if (w & slot_inside) {
        if (!inside || slot_since[i] < oldest) {
          oldest = slot_since[i];
          slot_phase = static_cast<Phase>(w & 7);
        }
        inside = true;
      }
    }
  };
  const auto sample_period = std::max<clock::duration>(call_limit / 8, std::chrono::milliseconds(1));

  // Everything the parent waits on in one poll: the child's end, a signal,
  // the child's pipes, the output files' pipes and, where they have no
  // room, the output files themselves.
  std::vector<pollfd> p;
  std::vector<int> role;  // 0..2 the captures, 10 + i relay i's pipe, 20 + i its target, -1 pidfd, -2 wake
  const auto gather = [&](bool child_too) {
    p.clear();
    role.clear();
    if (child_too && pidfd.fd >= 0) p.push_back({pidfd.fd, POLLIN, 0}), role.push_back(-1);
    if (wake_fds[0] >= 0) p.push_back({wake_fds[0], POLLIN, 0}), role.push_back(-2);
    for (int i = 0; i < 3; ++i)
      if (child_too && fds[i]->fd >= 0) p.push_back({fds[i]->fd, POLLIN, 0}), role.push_back(i);
    for (std::size_t i = 0; i < relays.size(); ++i) {
      auto& r = relays[i];
      if (!r.holds() && r.pipe.fd >= 0 && child_too)
        p.push_back({r.pipe.fd, POLLIN, 0}), role.push_back(10 + static_cast<int>(i));
      if (r.holds() && r.blocked) p.push_back({r.target, POLLOUT, 0}), role.push_back(20 + static_cast<int>(i));
    }
  };
  // Moves what the output pipes hold to their files, as far as that goes
  // without blocking; true when bytes moved.
  const auto relay = [&](const std::vector<bool>& writable) {
    bool moved = false;
    for (std::size_t i = 0; i < relays.size(); ++i) {
      auto& r = relays[i];
      for (int round = 0; round < 64; ++round) {
        const bool read = r.read_in();
        const bool wrote = r.holds() && r.write_out(writable[i] && round == 0);
        moved = moved || read || wrote;
        if (!read && !wrote) break;
      }
    }
    return moved;
  };
  // The worker's progress as handed to Options::progress last. A callback
  // that throws is called no more: the run goes on, and its child is still
  // killed and reaped as ever.
  double progress_done = -1.0, progress_total = -1.0;
  bool progress_failed = false;
  const auto pass_progress = [&] {
    const double d = page->progress_done.load(std::memory_order_relaxed);
    const double t = page->progress_total.load(std::memory_order_relaxed);
    if (progress_failed || !(std::isfinite(t) && t > 0.0 && d >= 0.0 && d <= t)) return;  // NaN fails every test
    if (d == progress_done && t == progress_total) return;
    progress_done = d;
    progress_total = t;
    try {
      options.progress(d, t);
    } catch (...) {
      progress_failed = true;
    }
  };
  while (!done) {
    gather(true);
    // How long until a limit could pass: the call under way at its limit, a
    // call that starts now at its own, a stretch of the tool's code, the
    // run's limit.
    const auto now = clock::now();
    bool slot_in = false, slot_moved = false;
    clock::time_point slot_oldest = now;
    sample_slots(now, slot_in, slot_moved, slot_oldest);
    if (slot_moved) last_progress = now;
    const bool inside = page->in_module.load() > 0;
    const auto since = clock::time_point(std::chrono::nanoseconds(page->phase_since.load() >> 3));
    auto next = inside ? since + call_limit : now + call_limit;
    if (!inside && !slot_in) next = std::min(next, std::max(since, last_progress) + stuck_limit);
    next = std::min(next, slot_in ? std::min(slot_oldest + call_limit, now + sample_period) : now + sample_period);
    if (options.run_time_limit.count() > 0) next = std::min(next, started + options.run_time_limit);
    if (options.progress) next = std::min<clock::time_point>(next, now + progress_period);
    int timeout = wait_ms(next);
    if (pidfd.fd < 0) timeout = std::min(timeout, without_pidfd_ms);
    for (const auto& r : relays)
      if (r.holds() && !r.blocked) timeout = 0;
    ::poll(p.data(), p.size(), timeout);
    std::vector<bool> writable(relays.size(), false);
    bool child_ended = false, moved = false;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (!p[k].revents) continue;
      const int what = role[k];
      if (what == -1) child_ended = true;
      if (what == -2) {
        char buffer[64];
        while (::read(wake_fds[0], buffer, sizeof buffer) > 0) {
        }
      }
      if (what >= 0 && what < 3) {
        const std::size_t before = captures[what].text->size() + *captures[what].dropped;
        if (!drain(p[k].fd, captures[what])) fds[what]->reset();
        moved = moved || captures[what].text->size() + *captures[what].dropped != before;
      }
      if (what >= 20) writable[static_cast<std::size_t>(what - 20)] = true;
    }
    moved = relay(writable) || moved;
    if (options.progress && !pending_signal) pass_progress();
    const auto after = clock::now();
    if (moved) last_progress = after;
    for (const auto& r : relays)
      if (r.holds()) last_progress = after;  // the tool waits on its output: the reader's time
    malformed = frame_fault(frame, frame_dropped, options.result_limit);
    if (child_ended || (pidfd.fd < 0 && ::waitpid(pid, nullptr, WNOHANG) == pid)) {
      gone = true;
      break;
    }
    slot_oldest = after;
    sample_slots(after, slot_in, slot_moved, slot_oldest);
    if (slot_moved) last_progress = after;
    const bool slot_too_long = slot_in && after - slot_oldest >= call_limit;
    const bool in_call = page->in_module.load() > 0 || slot_in;
    std::uint64_t stamped = page->phase_since.load();
    const auto at = clock::time_point(std::chrono::nanoseconds(stamped >> 3));
    const bool call_too_long = slot_too_long || (page->in_module.load() > 0 && after > at && after - at >= call_limit);
    if (slot_too_long && !(page->in_module.load() > 0 && after > at && after - at >= call_limit))
      stamped = static_cast<std::uint64_t>(slot_phase);
    const bool stuck = !in_call && after - std::max(at, last_progress) >= stuck_limit;
    const bool run_too_long = options.run_time_limit.count() > 0 && after - started >= options.run_time_limit;
    if (pending_signal || !malformed.empty() || call_too_long || stuck || run_too_long) {
      // The signal this run was ended for: another run, on another thread,
      // may take the pending one first, and this run is interrupted all the
      // same, not the module's fault.
      signalled = pending_signal;
      timed_out = !pending_signal && malformed.empty();
      o.whole_run = timed_out && !call_too_long && run_too_long;
      o.tool_stuck = timed_out && !call_too_long && !run_too_long;
      o.phase = static_cast<Phase>(stamped & 7);
      done = true;
    }
  }
  if (done) {
    // Kill; give the helper a moment to reap what the worker left, then
    // take its group too.
    kill_run(pid, page);
    if (pidfd.fd >= 0) {
      pollfd end{pidfd.fd, POLLIN, 0};
      while (::poll(&end, 1, 2000) < 0 && errno == EINTR) {
      }
    } else {
      const auto grace = clock::now() + std::chrono::seconds(2);
      while (::waitpid(pid, nullptr, WNOHANG) != pid && clock::now() < grace) ::usleep(1000);
    }
  }
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (stack) stack->reaped();
  (void)gone;
  if (options.progress && !done && !pending_signal) pass_progress();  // where the worker got to at its end
  for (int i = 0; i < 3; ++i)
    if (fds[i]->fd >= 0) drain(fds[i]->fd, captures[i]);
  // What the worker wrote to the output files before it ended is written
  // out, in the tool's own time: a slow reader holds up this process, never
  // the module's limits. A signal stops it.
  if (!done) {
    std::vector<bool> writable(relays.size(), false);
    for (;;) {
      relay(writable);
      bool left = false, waits = false;
      for (const auto& r : relays) {
        left = left || r.holds();
        waits = waits || (r.holds() && r.blocked);
      }
      if (!left || pending_signal) break;
      gather(false);
      ::poll(p.data(), p.size(), waits ? -1 : 0);
      std::fill(writable.begin(), writable.end(), false);
      for (std::size_t k = 0; k < p.size(); ++k)
        if (p[k].revents && role[k] >= 20) writable[static_cast<std::size_t>(role[k] - 20)] = true;
    }
  }
  for (auto& r : relays) r.slot->fd.store(-1);
  if (!timed_out) {
    o.phase = static_cast<Phase>(page->phase_since.load() & 7);
    // A thread inside a call of its slot that began after the call the page
    // stamped last (the latest such, as far as the epochs tell): the phase
    // entered last.
    const bool page_in = page->in_module.load() > 0;
    std::uint64_t latest = page_in ? page->entered_at.load() : 0;
    bool found = false;
    for (std::size_t i = 0; i < std::min<std::size_t>(page->slots_taken.load(), max_call_slots); ++i) {
      const std::uint64_t w = page->slots[i].word.load(), e = page->slots[i].epoch.load();
      if ((w & slot_inside) && e >= latest && (!found || e > latest || !page_in)) {
        o.phase = static_cast<Phase>(w & 7);
        latest = e;
        found = true;
      }
    }
  }
  if (malformed.empty()) malformed = frame_fault(frame, frame_dropped, options.result_limit);
  o.isolation = page->isolation.load() == 1 ? Isolation::pid_namespace : Isolation::subreaper;
  const bool oom_killed = cgroup && cgroup->oom_killed();
  o.memory_cgroup = cgroup != nullptr;
  cgroup.reset();

  if (pending_signal || signalled) {
    const int s = pending_signal ? static_cast<int>(pending_signal) : signalled;
    if (scratch) scratch->remove();
    if (signal_mode.load() == SignalMode::report) {
      pending_signal = 0;
      interruption = s;
      o.interrupted_by = s;
    } else {
      (void)erase_line();
      auto& cleanups = signal_cleanups();
      for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) it->second();
      ::signal(s, SIG_DFL);
      ::raise(s);
    }
  }

  if (const int e = page->filter_error.load())
    throw EnvironmentError(std::string("cannot confine the module's process: its seccomp filter: ") + std::strerror(e));
  const int status = page->worker_status.load();
  if (!malformed.empty()) {
    o.ending = Ending::malformed;
    o.result = std::move(malformed);
  } else if (timed_out) {
    o.ending = Ending::timed_out;
  } else if (const int copy = page->copied_in.load()) {
    o.ending = Ending::copied;
    o.phase = static_cast<Phase>(copy - 1);
  } else if (oom_killed) {
    o.ending = Ending::over_memory;  // whatever the worker's end: a process of the run was ended for it
    if (page->worker_ended.load() && WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  } else if (!page->worker_ended.load()) {
    o.ending = Ending::exited;  // the helper could not start the worker
    o.exit_status = -1;
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ && memory_limit) {
    o.ending = Ending::over_memory;
    o.signal = SIGXFSZ;
  } else if (WIFSIGNALED(status)) {
    o.ending = Ending::crashed;
    o.signal = WTERMSIG(status);
  } else {
    std::uint64_t size = 0;
    const bool complete =
        frame.size() >= frame_header && (std::memcpy(&size, frame.data() + 1, 8), frame.size() == frame_header + size);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && complete && (frame[0] == 'M' || frame[0] == 'L'))
      throw EnvironmentError(frame.substr(frame_header));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && complete) {
      o.ending = frame[0] == 'R' ? Ending::returned : Ending::threw;
      o.result = frame.substr(frame_header);
    } else {
      o.ending = Ending::exited;
      o.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  return o;
}

WrittenHere::WrittenHere(int fd) {
  const std::lock_guard lock(written_here_mutex);
  for (std::size_t i = 0; i < max_written_here; ++i)
    if (written_here[i].fd.load() < 0) {
      written_here[i].error.store(0);
      written_here[i].fd.store(fd);
      slot_ = i;
      return;
    }
  throw EnvironmentError("more than " + std::to_string(max_written_here) + " output files at once");
}

WrittenHere::~WrittenHere() {
  const std::lock_guard lock(written_here_mutex);
  written_here[slot_].fd.store(-1);
}

int WrittenHere::error() const { return written_here[slot_].error.load(); }

int written_here_error(int fd, bool settle) {
  Page* page = shared_page;
  if (!page || fd < 0) return 0;
  for (auto& r : page->relays) {
    if (r.fd.load() != fd) continue;
    for (;;) {
      if (const int e = r.error.load()) return e;
      if (!settle) return 0;
      int queued = 0;
      if (::ioctl(fd, FIONREAD, &queued) != 0) return 0;
      // The parent marks itself busy before it reads: an empty pipe and a
      // parent that is not busy is everything written.
      if (queued == 0 && r.busy.load() == 0) return r.error.load();
      ::usleep(100);
    }
  }
  return 0;
}

void show_captured(const RunResult& outcome, std::FILE* out) {
  if (!outcome.captured_stdout.empty() || outcome.dropped_stdout || !outcome.captured_stderr.empty() ||
      outcome.dropped_stderr) {
    std::fflush(out);
    (void)erase_line();
  }
  auto show = [&](const std::string& text, std::size_t dropped, const char* label) {
    if (text.empty() && dropped == 0) return;
    std::string line;
    auto flush = [&] {
      std::fprintf(out, "module %s: %s\n", label, line.c_str());
      line.clear();
    };
    for (unsigned char c : text) {
      if (c == '\n') {
        flush();
        continue;
      }
      if (c >= 0x20 && c < 0x7f) {
        line += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        line += hex;
      }
    }
    if (!line.empty()) flush();
    if (dropped) std::fprintf(out, "module %s: (%zu more bytes not shown)\n", label, dropped);
  };
  show(outcome.captured_stdout, outcome.dropped_stdout, "stdout");
  show(outcome.captured_stderr, outcome.dropped_stderr, "stderr");
}

ssize_t write_without_sigpipe(int fd, const char* p, std::size_t size) {
  sigset_t pipe_only, old, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, p, size);
  const int e = errno;
  if (!sigismember(&old, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

}  // namespace vorsa::contain
