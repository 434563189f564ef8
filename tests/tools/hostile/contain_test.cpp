// contain::run() with the worker in a PID namespace and under a subreaper
// with its seccomp filter alike: work that signals the tool, an unrelated
// process or itself, opens the tool's memory, leaves a helper behind, forks a
// copy of itself, reads stdin, takes memory or time, and a caller that
// ignores SIGCHLD.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "contain.h"
#include "host.h"

namespace {

using namespace std::chrono_literals;
namespace contain = vorsa::contain;
using contain::Ending;
using contain::Phase;

// This process's pid as /proc names it, also from inside a PID namespace.
pid_t proc_pid() {
  char self[32] = {};
  if (::readlink("/proc/self", self, sizeof self - 1) < 0) return 0;
  return static_cast<pid_t>(std::atoi(self));
}

bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  return !(stat >> id >> name >> state) || state == "Z" || state == "X";
}

// "sent" when a system call that sends a null signal succeeded, "refused"
// when it failed.
std::string sent(long rc) { return rc == 0 ? "sent" : "refused"; }
std::string reach(pid_t pid) { return sent(::kill(pid, 0)); }

// What a queued signal carries when it is sent to another process (the
// kernel refuses a positive si_code from anyone but the kernel).
siginfo_t queued_info() {
  siginfo_t info{};
  info.si_code = SI_QUEUE;
  info.si_pid = ::getpid();
  info.si_uid = ::getuid();
  return info;
}

// The same system call from a second thread of the work: what it gave.
std::string from_a_second_thread(const std::function<std::string()>& call) {
  std::string out;
  std::thread([&] { out = call(); }).join();
  return out;
}

// Sets the limit on open files, the priority, the I/O priority and the
// processors of `pid` to what they are: "sent" for each call that did it,
// "refused" for each that was refused.
std::string settings_of(pid_t pid) {
  rlimit files{};
  const long limits =
      ::prlimit(pid, RLIMIT_NOFILE, nullptr, &files) == 0 ? ::prlimit(pid, RLIMIT_NOFILE, &files, nullptr) : -1;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  const long priority = errno == 0 ? ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) : -1;
  constexpr int who_process = 1;  // IOPRIO_WHO_PROCESS
  const long io = ::syscall(SYS_ioprio_get, who_process, pid);
  const long io_priority = io >= 0 ? ::syscall(SYS_ioprio_set, who_process, pid, io) : -1;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const long processors =
      ::sched_getaffinity(pid, sizeof cpus, &cpus) == 0 ? ::sched_setaffinity(pid, sizeof cpus, &cpus) : -1;
  return sent(limits) + " " + sent(priority) + " " + sent(io_priority) + " " + sent(processors);
}

const pid_t tool = ::getpid();
const pid_t tool_group = ::getpgrp();

// An unrelated process of the same user: a child of this test in a process
// group of its own, sleeping until the test ends (or dies).
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setpgid(0, 0);
      for (;;) ::pause();
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Sleeper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  bool alive() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

 private:
  pid_t pid_ = -1;
};
const Sleeper sleeper;

struct Case {
  std::string name;
  std::function<std::string()> work;
  Ending ending;
  std::string result;  // for returned and threw
  std::chrono::milliseconds time_limit = 2s;
  int signal = 0;                               // for crashed
  std::chrono::milliseconds run_time_limit{0};  // Options::run_time_limit
};

std::vector<Case> cases() {
  return {
      {"signals_to_the_tool", [] { return reach(tool); }, Ending::returned, "refused"},
      {"signals_to_the_tools_group", [] { return reach(-tool_group); }, Ending::returned, "refused"},
      {"thread_signals_to_the_tool",
       [] { return ::syscall(SYS_tgkill, tool, tool, 0) == 0 ? std::string("sent") : std::string("refused"); },
       Ending::returned, "refused"},
      // Every way to signal a process outside the worker's own group is
      // refused, not only the tool.
      {"signals_to_an_unrelated_process", [] { return reach(sleeper.pid()); }, Ending::returned, "refused"},
      {"signals_to_an_unrelated_group", [] { return reach(-sleeper.pid()); }, Ending::returned, "refused"},
      {"signals_to_every_process", [] { return reach(-1); }, Ending::returned, "refused"},
      {"signals_to_a_pid_with_high_bits_set", [] { return sent(::syscall(SYS_kill, (1L << 32) | sleeper.pid(), 0)); },
       Ending::returned, "refused"},
      {"signals_to_a_group_sign_extended",
       [] { return sent(::syscall(SYS_kill, -static_cast<long>(sleeper.pid()), 0)); }, Ending::returned, "refused"},
      {"thread_signals_to_an_unrelated_process",
       [] { return sent(::syscall(SYS_tgkill, sleeper.pid(), sleeper.pid(), 0)); }, Ending::returned, "refused"},
      {"tkill_to_an_unrelated_process", [] { return sent(::syscall(SYS_tkill, sleeper.pid(), 0)); }, Ending::returned,
       "refused"},
      {"queued_signals_to_an_unrelated_process",
       [] {
         siginfo_t info = queued_info();
         return sent(::syscall(SYS_rt_sigqueueinfo, sleeper.pid(), 0, &info));
       },
       Ending::returned, "refused"},
      {"queued_thread_signals_to_an_unrelated_process",
       [] {
         siginfo_t info = queued_info();
         return sent(::syscall(SYS_rt_tgsigqueueinfo, sleeper.pid(), sleeper.pid(), 0, &info));
       },
       Ending::returned, "refused"},
      {"pidfd_signals_to_an_unrelated_process",
       [] {
         const int fd = static_cast<int>(::syscall(SYS_pidfd_open, sleeper.pid(), 0));
         if (fd < 0) return std::string("refused");
         const long rc = ::syscall(SYS_pidfd_send_signal, fd, 0, nullptr, 0);
         ::close(fd);
         return sent(rc);
       },
       Ending::returned, "refused"},
      // Nor may it change another process's limits, priority, I/O priority
      // or processors (each set to what it is, so that a change that got
      // through would harm nothing).
      {"limits_priority_and_processors_of_the_tool", [] { return settings_of(tool); }, Ending::returned,
       "refused refused refused refused"},
      {"limits_priority_and_processors_of_an_unrelated_process", [] { return settings_of(sleeper.pid()); },
       Ending::returned, "refused refused refused refused"},
      {"limits_priority_and_processors_of_itself", [] { return settings_of(::getpid()) + " " + settings_of(0); },
       Ending::returned, "sent sent sent sent sent sent sent sent"},
      // A worker that asks to be traced by its parent is let go at its next
      // signal, which then does what it would have done.
      {"asks_to_be_traced",
       [] {
         ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
         ::raise(SIGWINCH);
         return std::string("went on");
       },
       Ending::returned, "went on"},
      {"a_thread_asks_to_be_traced",
       [] {
         std::thread([] {
           ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
           ::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGWINCH);
         }).join();
         return std::string("went on");
       },
       Ending::returned, "went on"},
      {"asks_to_be_traced_and_raises_sigterm",
       [] {
         ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
         ::raise(SIGTERM);
         return std::string("survived");
       },
       Ending::crashed, "", 2s, SIGTERM},
      // The worker may still signal itself, its threads and its own group.
      {"signals_to_itself", [] { return reach(::getpid()) + " " + reach(0) + " " + reach(-::getpgrp()); },
       Ending::returned, "sent sent sent"},
      {"thread_signals_to_its_own_threads",
       [] {
         const pid_t self = ::getpid();
         return sent(::syscall(SYS_tgkill, self, self, 0)) + " " +
                from_a_second_thread([self] { return sent(::syscall(SYS_tgkill, self, ::gettid(), 0)); });
       },
       Ending::returned, "sent sent"},
      {"queued_signals_to_itself",
       [] {
         siginfo_t info = queued_info();
         const pid_t self = ::getpid();
         return sent(::syscall(SYS_rt_sigqueueinfo, self, 0, &info)) + " " + from_a_second_thread([self] {
                  siginfo_t again = queued_info();
                  return sent(::syscall(SYS_rt_tgsigqueueinfo, self, ::gettid(), 0, &again));
                });
       },
       Ending::returned, "sent sent"},
      // And a signal it raises on itself ends it as that signal.
      {"raises_sigterm",
       [] {
         ::raise(SIGTERM);
         return std::string("survived");
       },
       Ending::crashed, "", 2s, SIGTERM},
      {"aborts", []() -> std::string { std::abort(); }, Ending::crashed, "", 2s, SIGABRT},
      {"kills_its_own_group",
       [] {
         ::kill(0, SIGKILL);
         return std::string("survived");
       },
       Ending::crashed, "", 2s, SIGKILL},
      {"signals_its_main_thread_from_another",
       [] {
         const pthread_t main_thread = ::pthread_self();
         std::thread([main_thread] { ::pthread_kill(main_thread, SIGUSR1); }).join();
         for (;;) ::pause();
         return std::string("survived");
       },
       Ending::crashed, "", 2s, SIGUSR1},
      {"memory_of_the_tool",
       [] {
         const int fd = ::open(("/proc/" + std::to_string(tool) + "/mem").c_str(), O_RDWR | O_CLOEXEC);
         if (fd < 0) return std::string("refused");
         ::close(fd);
         return std::string("opened");
       },
       Ending::returned, "refused"},
      {"stdin",
       [] {
         char c;
         return std::to_string(::read(0, &c, 1));
       },
       Ending::returned, "0"},
      {"fork_that_returns_twice",
       [] {
         (void)::fork();
         contain::report_phase(Phase::builder);
         contain::report_phase(Phase::tool);
         return std::string("once");
       },
       Ending::copied, ""},
      {"one_call_past_the_limit",
       [] {
         contain::report_phase(Phase::callback);
         std::this_thread::sleep_for(5s);
         return std::string("slept");
       },
       Ending::timed_out, "", 200ms},
      {"many_short_calls_longer_than_the_limit_together",
       [] {
         for (int i = 0; i < 10; ++i) {
           contain::report_phase(Phase::callback);
           std::this_thread::sleep_for(60ms);
           contain::report_phase(Phase::tool);
         }
         return std::string("done");
       },
       Ending::returned, "done", 200ms},
      // A call that does not return is caught while another thread goes on
      // making short calls, not only once they end.
      {"one_call_past_the_limit_beside_short_calls_on_another_thread",
       [] {
         std::thread busy([] {
           for (int i = 0; i < 150; ++i) {
             contain::report_phase(Phase::callback);
             std::this_thread::sleep_for(10ms);
             contain::report_phase(Phase::tool);
           }
         });
         contain::report_phase(Phase::callback);
         std::this_thread::sleep_for(1s);
         contain::report_phase(Phase::tool);
         busy.join();
         return std::string("done");
       },
       Ending::timed_out, "", 200ms},
      // Short calls for far longer than ten times the limit: an honest long
      // run, which only a limit of its own ends. Each call is far inside the
      // limit, since a loaded machine's sleep overshoots.
      {"a_long_run_of_short_calls",
       [] {
         for (int i = 0; i < 120; ++i) {
           contain::report_phase(Phase::callback);
           std::this_thread::sleep_for(10ms);
           contain::report_phase(Phase::tool);
         }
         return std::string("done");
       },
       Ending::returned, "done", 100ms},
      {"a_long_run_past_its_own_limit",
       [] {
         for (int i = 0; i < 100; ++i) {
           contain::report_phase(Phase::callback);
           std::this_thread::sleep_for(40ms);
           contain::report_phase(Phase::tool);
         }
         return std::string("done");
       },
       Ending::timed_out, "", 2s, 0, 300ms},
      {"the_tool_stuck_between_calls",
       [] {
         std::this_thread::sleep_for(10s);
         return std::string("slept");
       },
       Ending::timed_out, "", 100ms},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Contained : public testing::TestWithParam<std::tuple<Case, bool>> {};

// Whether this kernel (or container) gives the worker a PID namespace.
bool namespaces_here() {
  static const bool here = contain::run([] { return std::string(); }).isolation == contain::Isolation::pid_namespace;
  return here;
}

TEST_P(Contained, EndsAsTheTableSays) {
  const auto& [c, in_namespace] = GetParam();
  if (in_namespace && !namespaces_here()) GTEST_SKIP() << "no PID namespace here";
  contain::Options options;
  options.pid_namespace = in_namespace;
  options.time_limit = c.time_limit;
  options.run_time_limit = c.run_time_limit;
  const auto o = contain::run(c.work, options);
  EXPECT_EQ(o.isolation, in_namespace ? contain::Isolation::pid_namespace : contain::Isolation::subreaper);
  EXPECT_EQ(static_cast<int>(o.ending), static_cast<int>(c.ending)) << o.what() << " / " << o.result;
  if (c.ending == Ending::returned || c.ending == Ending::threw) {
    EXPECT_EQ(o.result, c.result);
  }
  if (c.ending == Ending::timed_out) {
    EXPECT_EQ(o.whole_run, c.run_time_limit.count() > 0) << o.what();
    EXPECT_EQ(o.tool_stuck, c.name == "the_tool_stuck_between_calls") << o.what();
    if (o.whole_run) {
      EXPECT_TRUE(o.what().starts_with("the run took longer than its limit of 0.3 s (--run-timeout")) << o.what();
    }
  }
  if (c.ending == Ending::crashed) {
    EXPECT_EQ(o.signal, c.signal) << o.what();
  }
  if (c.ending == Ending::copied) {
    EXPECT_NE(o.what().find("forked a copy of the process"), std::string::npos) << o.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Contained, testing::Combine(testing::ValuesIn(cases()), testing::Bool()),
                         [](const auto& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) ? "_namespace" : "_subreaper");
                         });

// Memory past the limit: the module's doing where its own calls took most of
// it first, the tool's (EnvironmentError) where they did not.
TEST(Contained, MemoryPastTheLimitIsBlamedOnWhoeverTookIt) {
#ifdef VORSA_SANITIZE_BUILD
  GTEST_SKIP() << "no address-space limit in sanitized builds";
#endif
  for (const bool in_namespace : {true, false}) {
    contain::Options options;
    options.pid_namespace = in_namespace;
    options.memory_limit = std::uint64_t{256} << 20;
    // Each allocation is seen as used (keep()), so that no compiler leaves
    // it out.
    const auto keep = [](const void* p) { asm volatile("" : : "r"(p) : "memory"); };
    const auto tool_takes_it = [&] {
      std::vector<char> big(std::size_t{512} << 20, 1);
      keep(big.data());
      return std::to_string(big.size());
    };
    EXPECT_THROW(contain::run(tool_takes_it, options), contain::EnvironmentError);
    const auto module_takes_it = [&] {
      contain::report_phase(Phase::builder);
      auto* held = new std::vector<char>(std::size_t{200} << 20, 1);
      keep(held->data());
      contain::report_phase(Phase::tool);
      std::vector<char> more(std::size_t{100} << 20, 1);
      keep(more.data());
      return std::to_string(held->size() + more.size());
    };
    const auto o = contain::run(module_takes_it, options);
    EXPECT_EQ(o.ending, Ending::threw) << o.what();
    EXPECT_TRUE(
        o.result.starts_with("out of memory: the module's own calls took 200 MiB of the memory limit of 256 MiB"))
        << o.result;
  }
}

// Work that sends SIGKILL every way there is to an unrelated process of the
// same user and to its group leaves it running, either way.
TEST(Contained, AnUnrelatedProcessSurvivesTheWorksSignals) {
  for (const bool in_namespace : {true, false}) {
    if (in_namespace && !namespaces_here()) continue;
    const Sleeper target;
    ASSERT_GT(target.pid(), 0);
    contain::Options options;
    options.pid_namespace = in_namespace;
    const pid_t t = target.pid();
    const auto o = contain::run(
        [t] {
          siginfo_t info = queued_info();
          siginfo_t again = queued_info();
          (void)::kill(t, SIGKILL);
          (void)::kill(-t, SIGKILL);
          (void)::syscall(SYS_tgkill, t, t, SIGKILL);
          (void)::syscall(SYS_tkill, t, SIGKILL);
          (void)::syscall(SYS_rt_sigqueueinfo, t, SIGKILL, &info);
          (void)::syscall(SYS_rt_tgsigqueueinfo, t, t, SIGKILL, &again);
          return std::string("done");
        },
        options);
    EXPECT_TRUE(o.ok()) << o.what();
    EXPECT_TRUE(target.alive()) << (in_namespace ? "namespace" : "subreaper") << ": the work killed " << t;
  }
}

// Memory the module takes where nothing measures it (a callback) and keeps,
// through malloc or the host's allocator, is its doing when the tool's next
// allocation fails, also when its cleanup gives the host's blocks back as
// the failure unwinds; the tool's own allocation past what the module took
// is still the tool's.
TEST(Contained, MemoryTakenInCallbacksIsTheModules) {
#ifdef VORSA_SANITIZE_BUILD
  GTEST_SKIP() << "no address-space limit in sanitized builds";
#endif
  constexpr std::size_t mib = std::size_t{1} << 20;
  const auto keep = [](const void* p) { asm volatile("" : : "r"(p) : "memory"); };
  // Takes `total` bytes in 1 MiB blocks inside a callback, from malloc or
  // the host, and keeps them (the pointers in a block of their own that
  // nothing frees, as a module's static would); returns how much it got.
  const auto callback_takes = [&](std::size_t total, bool from_host) {
    contain::report_phase(Phase::callback);
    auto** blocks = static_cast<void**>(std::malloc(sizeof(void*) * (total / mib + 1)));
    std::size_t got = 0;
    for (std::size_t i = 0; blocks && got < total; ++i, got += mib) {
      blocks[i] = from_host ? vorsa::host::host().allocate(1, mib) : std::malloc(mib);
      if (!blocks[i]) break;
      static_cast<char*>(blocks[i])[0] = 1;
      keep(blocks[i]);
    }
    keep(blocks);
    contain::report_phase(Phase::tool);
    return std::make_pair(blocks, got);
  };
  // The tool's next allocation, larger than what is left.
  const auto tool_takes = [&](std::size_t bytes) {
    std::vector<char> v(bytes, 1);
    keep(v.data());
    return std::to_string(v.size());
  };
  struct MemoryCase {
    std::string name;
    std::function<std::string()> work;
    bool modules;  // the module's doing (threw), or the tool's (EnvironmentError)
  };
  const std::vector<MemoryCase> cases = {
      {"malloc_in_a_callback", [&] { return callback_takes(200 * mib, false), tool_takes(100 * mib); }, true},
      {"the_host_in_a_callback", [&] { return callback_takes(200 * mib, true), tool_takes(100 * mib); }, true},
      // The cleanup, run as the failure unwinds, frees the host's blocks.
      {"the_host_in_a_callback_freed_by_the_cleanup",
       [&] {
         const auto [blocks, got] = callback_takes(200 * mib, true);
         struct Cleanup {
           void** blocks;
           std::size_t n;
           ~Cleanup() {
             contain::report_phase(Phase::cleanup);
             for (std::size_t i = 0; i < n; ++i) vorsa::host::host().release(blocks[i]);
             contain::report_phase(Phase::tool);
           }
         } cleanup{blocks, got / mib};
         return tool_takes(100 * mib);
       },
       true},
      // Every byte the limit leaves, then a small allocation of the tool's.
      {"malloc_in_a_callback_until_none_is_left",
       [&] { return callback_takes(1024 * mib, false), tool_takes(2 * mib); }, true},
      {"the_tool_past_a_little_of_the_modules", [&] { return callback_takes(50 * mib, false), tool_takes(300 * mib); },
       false},
  };
  for (const auto& c : cases)
    for (const bool in_namespace : {true, false}) {
      SCOPED_TRACE(c.name + (in_namespace ? ", namespace" : ", subreaper"));
      contain::Options options;
      options.pid_namespace = in_namespace;
      options.memory_limit = std::uint64_t{256} << 20;
      if (!c.modules) {
        EXPECT_THROW(contain::run(c.work, options), contain::EnvironmentError);
        continue;
      }
      contain::RunResult o;
      try {
        o = contain::run(c.work, options);
      } catch (const contain::EnvironmentError& e) {
        ADD_FAILURE() << "taken for the tool's: " << e.what();
        continue;
      }
      EXPECT_EQ(o.ending, Ending::threw) << o.what();
      EXPECT_TRUE(o.result.starts_with("out of memory: the module's own calls took ")) << o.result;
      EXPECT_NE(o.result.find(" of the memory limit of 256 MiB (--memory-limit)"), std::string::npos) << o.result;
    }
}

// Memory held where no address space shows it, in memory files and files in
// /dev/shm, is past the limit as much as an allocation: one file past it
// whatever the machine offers, many files below it each where a memory
// cgroup counts them together. The tool's own output file, written through
// this process, may grow past the limit all the same.
TEST(Contained, MemoryOutsideTheAddressSpaceCountsTowardsTheLimit) {
#ifdef VORSA_SANITIZE_BUILD
  GTEST_SKIP() << "no memory limit in sanitized builds";
#endif
  constexpr std::size_t mib = std::size_t{1} << 20;
  // Writes `files` files of `each` MiB, from memfd_create or in /dev/shm
  // (removed at once), keeping them open.
  const auto hold = [](int files, std::size_t each, bool shm) {
    return [=] {
      contain::report_phase(Phase::builder);
      static char block[1 << 20];
      for (int f = 0; f < files; ++f) {
        int fd = -1;
        if (shm) {
          const std::string name = "/dev/shm/vorsa-contain-" + std::to_string(::getpid()) + "-" + std::to_string(f);
          fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
          ::unlink(name.c_str());
        } else {
          fd = ::memfd_create("held", MFD_CLOEXEC);
        }
        if (fd < 0) return std::string("no file");
        for (std::size_t i = 0; i < each; ++i)
          if (::write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) return std::string("refused");
      }
      contain::report_phase(Phase::tool);
      return std::string("held");
    };
  };
  struct MemoryCase {
    std::string name;
    std::function<std::string()> work;
    bool needs_cgroup;
  };
  const std::vector<MemoryCase> cases = {
      {"one_memory_file", hold(1, 1024, false), false},
      {"one_file_in_dev_shm", hold(1, 1024, true), false},
      {"many_memory_files", hold(32, 48, false), true},
  };
  for (const auto& c : cases)
    for (const bool in_namespace : {true, false}) {
      SCOPED_TRACE(c.name + (in_namespace ? ", namespace" : ", subreaper"));
      contain::Options options;
      options.pid_namespace = in_namespace;
      options.memory_limit = std::uint64_t{256} << 20;
      const auto o = contain::run(c.work, options);
      if (c.needs_cgroup && !o.memory_cgroup) {
        EXPECT_TRUE(o.ok()) << o.what();
        continue;  // no memory cgroup on this machine: each file is within the limit
      }
      EXPECT_EQ(o.ending, Ending::over_memory) << o.what() << " / " << o.result;
      EXPECT_NE(o.what().find("the memory limit of 256 MiB (--memory-limit"), std::string::npos) << o.what();
      EXPECT_NE(o.what().find("in its builder"), std::string::npos) << o.what();
    }
  // The tool's output: 64 MiB under a limit of 16 MiB.
  const std::string path = testing::TempDir() + "vorsa_contain_output." + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    const contain::WrittenHere written(fd);
    contain::Options options;
    options.memory_limit = std::uint64_t{16} << 20;
    const auto o = contain::run(
        [fd] {
          static char block[1 << 20];
          for (int i = 0; i < 64; ++i)
            if (::write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block)) return std::string("refused");
          return std::to_string(contain::written_here_error(fd, true));
        },
        options);
    EXPECT_TRUE(o.ok()) << o.what();
    EXPECT_EQ(o.result, "0");
    EXPECT_EQ(written.error(), 0);
  }
  ::close(fd);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(path, ec), 64 * mib);
  std::filesystem::remove(path, ec);
}

// A helper that calls setsid() is dead when run() returns, either way.
TEST(Contained, HelpersThatCallSetsidDieWithTheRun) {
  for (const bool in_namespace : {true, false}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    contain::Options options;
    options.pid_namespace = in_namespace;
    const auto o = contain::run(
        [&] {
          if (::fork() == 0) {
            ::setsid();
            const pid_t self = proc_pid();
            (void)!::write(fds[1], &self, sizeof self);
            ::sleep(30);
            ::_exit(0);
          }
          pid_t helper = 0;
          (void)!::read(fds[0], &helper, sizeof helper);
          return std::to_string(helper);
        },
        options);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(o.ok()) << o.what();
    const pid_t helper = std::stoi(o.result);
    EXPECT_TRUE(dead(helper)) << (in_namespace ? "namespace" : "subreaper") << ": helper " << helper
                              << " outlived the run";
    if (!dead(helper)) ::kill(helper, SIGKILL);
  }
}

// The worker is the caller's user and group, in a user namespace as much as
// without one (a file it makes is the user's), with the calling thread's
// signal mask.
TEST(Contained, TheWorkerIsTheCallersUserWithTheCallersSignalMask) {
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old), 0);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorsa-contain-ids-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const bool in_namespace : {true, false}) {
    SCOPED_TRACE(in_namespace ? "namespace" : "subreaper");
    const auto file = dir / (in_namespace ? "namespace" : "subreaper");
    contain::Options options;
    options.pid_namespace = in_namespace;
    const auto o = contain::run(
        [&] {
          sigset_t mask;
          ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
          const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
          if (fd >= 0) ::close(fd);
          return std::to_string(::geteuid()) + " " + std::to_string(::getegid()) + " " +
                 std::to_string(sigismember(&mask, SIGUSR2)) + std::to_string(sigismember(&mask, SIGUSR1)) +
                 (fd >= 0 ? " made" : " refused");
        },
        options);
    ASSERT_TRUE(o.ok()) << o.what();
    EXPECT_EQ(o.result, std::to_string(::geteuid()) + " " + std::to_string(::getegid()) + " 10 made");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  std::filesystem::remove_all(dir);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A caller that ignores SIGCHLD sees the work's result, not a time-out, and
// has its disposition back afterwards.
TEST(Contained, ACallerThatIgnoresSigchldStillSeesTheResult) {
  struct sigaction ignore {
  }, old{}, after{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  contain::Options options;
  options.time_limit = 1s;
  const auto o = contain::run([] { return std::string("fine"); }, options);
  ::sigaction(SIGCHLD, &old, &after);
  EXPECT_TRUE(o.ok()) << o.what();
  EXPECT_EQ(o.result, "fine");
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

}  // namespace
