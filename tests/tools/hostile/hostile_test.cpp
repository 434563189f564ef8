// Every vorsa command on modules that crash, hang, exit, print or fork in
// each phase, or declare garbage: the exit status and the words of the
// message, never a raw signal, a hang or an exit 0 on failure, and the
// module's own output never on the tool's stdout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "module_table.h"
#include "run_vorsa.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vorsa::test::known_module;
using vorsa::test::read_text;
using vorsa::test::run_vorsa;
using vorsa::test::vorsa_path;

std::string module(const std::string& name) { return std::string(HOSTILE_DIR) + "/hostile_" + name + ".so"; }

// Each command with the arguments that run the hostile tank through every
// phase; all in JSON where there is a JSON form, so that the module's output
// would show as invalid JSON on stdout. The memory limit is small enough for
// the memory hog to reach it at once.
std::vector<std::string> command(const std::string& which, const std::string& path) {
  std::vector<std::string> args;
  if (which == "inspect")
    args = {"inspect", path};
  else if (which == "eval")
    args = {"eval", path, "--param", "S=1"};
  else if (which == "solve")
    args = {"solve", path, "--param", "S=1", "--var", "0=1"};
  else if (which == "simulate")
    args = {"simulate", path, "--param", "S=1", "--level0", "1", "--stop-time", "1"};
  else if (which == "compare")
    args = {"compare", module("good"), path, "--cases", "1000"};
  else
    args = {"check", path, "-t", "^(memory.block-size|outputs.extent)$"};
  args.insert(args.end(), {"--json", "--timeout", "1", "--memory-limit", "256M"});
  return args;
}

// The command line for sh, every argument quoted.
std::string shell_line(const std::vector<std::string>& args) {
  std::string line = std::string("'") + vorsa_path() + "'";
  for (const auto& a : args) line += " '" + a + "'";
  return line;
}

// What sh -c `line` wrote on stdout.
std::string shell_output(const std::string& line) {
  std::string out;
  if (FILE* p = ::popen(line.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

const std::vector<std::string> commands = {"inspect", "eval", "solve", "simulate", "check", "compare"};

struct Case {
  std::string module;
  std::string command;
  int status;
  std::vector<std::string> words;  // each in stdout or stderr
  long max_rss_mib = 0;            // when not 0: the tool's peak memory stays below this
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.command << " " << c.module; }

std::string phase_words(const std::string& phase, const std::string& act) {
  if (phase == "ctor")
    return act == "hang" ? "initialisers or finalisers (while loading or unloading it) did not return"
                         : "in its initialisers or finalisers";
  if (phase == "entry") return act == "hang" ? "entry point did not return" : "in its entry point";
  if (phase == "builder") return act == "hang" ? "builder did not return" : "in its builder";
  if (phase == "setup") return act == "hang" ? "setup did not return" : "in its setup";
  if (phase == "callback") return act == "hang" ? "a callback of the module did not return" : "in a callback";
  return act == "hang" ? "cleanup did not return" : "in its cleanup";
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const std::string phase : {"ctor", "entry", "builder", "setup", "callback", "cleanup"})
    for (const auto& cmd : commands) {
      // A module fault is 3 in every command (docs/errors.md), but for
      // check's own exception: the checks whose module calls misbehave fail
      // (1); a module that does not even load is still the module's fault.
      const int bad = cmd != "check" ? 3 : phase == "ctor" ? 3 : 1;
      out.push_back({"crash_" + phase, cmd, bad, {"crashed with SIGSEGV", phase_words(phase, "crash")}});
      out.push_back({"hang_" + phase, cmd, bad, {phase_words(phase, "hang") + " within 1 s"}});
      out.push_back(
          {"exit_" + phase, cmd, bad, {"ended the process with exit status 0 " + phase_words(phase, "exit")}});
      out.push_back({"print_" + phase,
                     cmd,
                     0,
                     {"module stdout: hostile says hello on stdout", "module stderr: hostile says \\xff on stderr"}});
      out.push_back({"fork_" + phase, cmd, 0, {}});
    }
  // Into the result pipe: a frame too short for what the tool hands back, a
  // well-formed frame with a result of the wrong form (the JSON {} where
  // compare expects a survey), and a flood that must neither grow the tool's
  // memory nor wait for the time limit. All are the module's doing.
  for (const auto& cmd : commands) {
    const int bad = cmd == "check" ? 1 : 3;
    out.push_back({"short_frame_builder",
                   cmd,
                   bad,
                   {"the module wrote into the tool's result pipe (a number of 8 bytes where 3 are left)"}});
    out.push_back(
        {"forged_frame_builder",
         cmd,
         bad,
         {cmd == "compare" ? "the survey of the declaration and setup gave no readable result" : "where 2 are left"}});
    out.push_back({"flood_builder",
                   cmd,
                   bad,
                   {"the module wrote into the tool's result pipe (a result frame of unknown kind)"},
                   64});
  }
  // Acts in the builder only: a fork() whose copy returns into the tool, a
  // SIGSTOP to its parent, a setsid() helper, memory until malloc fails,
  // SIGTERM to itself, abort().
  for (const auto& cmd : commands) {
    const int bad = cmd == "check" ? 1 : 3;
    out.push_back({"copy_builder", cmd, bad, {"forked a copy of the process in its builder"}});
    out.push_back({"stop_builder", cmd, 0, {}});
    out.push_back({"setsid_builder", cmd, 0, {}});
#ifndef VORSA_SANITIZE_BUILD  // no address-space limit there: the sanitizers reserve terabytes
    out.push_back({"hog_builder", cmd, bad, {"crashed with SIGSEGV (Segmentation fault)", "in its builder"}});
    // Memory a callback took and kept, so that the tool's next allocation
    // fails: the module's doing all the same.
    for (const std::string fill : {"calloc_fill_callback", "malloc_fill_callback"})
      out.push_back(
          {fill,
           cmd,
           bad,
           {"out of memory: the module's own calls took ", " of the memory limit of 256 MiB (--memory-limit)"}});
    // A GiB held in a memory file or a file in /dev/shm, never mapped: past
    // the limit all the same.
    for (const std::string held : {"memfd_builder", "shm_builder"})
      out.push_back({held, cmd, bad, {"the memory limit of 256 MiB (--memory-limit", "in its builder"}});
#endif
    out.push_back({"term_builder", cmd, bad, {"was ended by SIGTERM (Terminated)", "in its builder"}});
    out.push_back({"abort_builder", cmd, bad, {"crashed with SIGABRT (Aborted)", "in its builder"}});
  }
  // kill(-1, SIGKILL), and PTRACE_TRACEME and a signal, change nothing; /dev/null
  // over every descriptor, a forged frame and a crash, an execve and a SIGSEGV
  // handler that loops are each the module's doing.
  for (const auto& cmd : commands) {
    const int bad = cmd == "check" ? 1 : 3;
    out.push_back({"killall_builder", cmd, 0, {"module stderr: hostile: kill -1 "}});
    out.push_back({"traceme_builder", cmd, 0, {}});
    out.push_back({"nullfds_builder", cmd, bad, {"the process ended with exit status 0 without a result"}});
    out.push_back({"forged_crash_builder", cmd, bad, {"crashed with SIGSEGV (Segmentation fault) in its builder"}});
    out.push_back({"exec_builder", cmd, bad, {"ended the process with exit status 0 in its builder"}});
    out.push_back({"fault_loop_builder", cmd, bad, {"builder did not return within 1 s"}});
  }
  for (const auto& cmd : commands) out.push_back({"good", cmd, 0, {}});
  for (const auto& cmd : commands)
    if (cmd != "compare") out.push_back({"nonutf8", cmd, 0, {}});
  // Against the good module: other texts, another index list.
  out.push_back({"nonutf8", "compare", 1, {"\"same\": false"}});
  out.push_back({"absurd_index", "compare", 1, {"\"same\": false"}});
  for (const std::string cmd : {"solve", "simulate"})
    out.push_back({"absurd_index", cmd, 2, {"names variable 2000000000: a module may declare variables 0 to 1048575"}});
  for (const std::string cmd : {"inspect", "eval", "solve", "simulate"})
    out.push_back({"garbage_records", cmd, 2, {"declares 1000000000 assertion ranges or records"}});
  out.push_back({"garbage_records", "check", 1, {"declares 1000000000 assertion ranges or records"}});
  out.push_back({"garbage_records", "compare", 2, {"declares 1000000000 assertion ranges or records"}});
  return out;
}

class HostileModule : public testing::TestWithParam<Case> {};

TEST_P(HostileModule, EndsAsTheTableSays) {
  const auto& c = GetParam();
  const auto r = run_vorsa(command(c.command, module(c.module)));
  EXPECT_EQ(r.status, c.status) << r.err;
  for (const auto& words : c.words)
    EXPECT_NE((r.out + r.err).find(words), std::string::npos) << words << "\nstdout:\n"
                                                              << r.out << "\nstderr:\n"
                                                              << r.err;
  // Whatever the module did, stdout holds the tool's own JSON or nothing.
  if (!r.out.empty()) {
    EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out;
  }
  if (c.status != 0 && c.command != "check" && !(c.command == "compare" && c.status == 1)) {
    EXPECT_NE(r.err.find("error: "), std::string::npos) << r.err;
  }
  if (c.max_rss_mib != 0) {
    EXPECT_LT(r.peak_rss_kib, c.max_rss_mib * 1024) << "peak " << r.peak_rss_kib << " KiB";
  }
}

// A module that changes directory in its builder cannot swap a parameter
// file named relative to where the tool started: the tool read it first.
TEST(Inputs, AreReadBeforeTheModuleRuns) {
  const fs::path dir = fs::path(testing::TempDir()) / ("vorsa_hostile_inputs." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "p.json") << "{\"S\": 2}";
  const fs::path started = fs::current_path();
  fs::current_path(dir);
  const std::string path = module("chdir_builder");
  // The words show that S = 2 came from the file (solve's answer does not
  // depend on S: it must only find the file).
  const std::vector<std::pair<std::vector<std::string>, std::string>> runs =
      {{{"eval", path, "--params", "p.json", "--json"}, "\"value\": 2.0"},
       {{"solve", path, "--params", "p.json", "--var", "0=1", "--json"}, "\"converged\": true"},
       {{"simulate", path, "--params", "p.json", "--level0", "1", "--stop-time", "1", "--json"},
        "\"coefficient\": -2.0"},
       // This module is no module for the host beyond its one fault: the export
       // skips the checks it fails.
       {{"fmu", path, "--params", "p.json", "--output-file", (dir / "h.fmu").string(), "--no-check"}, "wrote "}};
  for (const auto& [args, words] : runs) {
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    EXPECT_NE(r.out.find(words), std::string::npos) << args[0] << ": " << r.out;
  }
  fs::current_path(started);
  fs::remove_all(dir);
}

// A file name that is not UTF-8 still gives valid JSON, with the byte
// written as \xff; a closed or full stdout is an error, never exit 0.
TEST(Output, FileNamesThatAreNotUtf8AndStdoutThatCannotBeWritten) {
  const fs::path dir = fs::path(testing::TempDir()) / ("vorsa_hostile_names." + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path odd = dir / "bad\xff.so";
  fs::copy_file(module("good"), odd, fs::copy_options::overwrite_existing);
  const auto r = run_vorsa({"check", odd.string(), "-t", "elf.needed", "--json"});
  EXPECT_TRUE(nlohmann::json::accept(r.out)) << r.out << r.err;
  EXPECT_NE(r.out.find("bad\\\\xff.so"), std::string::npos) << r.out;
  for (const char* redirect : {">/dev/full", ">&-"}) {
    const std::string line = std::string(vorsa_path()) + " inspect " + module("good") + " " + redirect + " 2>/dev/null";
    const int w = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 2) << line << ": " << w;
  }
  fs::remove_all(dir);
}

bool dead(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string id, name, state;
  return !(stat >> id >> name >> state) || state == "Z" || state == "X";
}

// A helper that left the run's process group and session is dead when the
// tool returns.
TEST(Descendants, DieWithTheRunEvenAfterSetsid) {
  const fs::path file = fs::path(testing::TempDir()) / ("vorsa_hostile_setsid." + std::to_string(getpid()));
  ::setenv("HOSTILE_PID_FILE", file.c_str(), 1);
  for (const auto& cmd : commands) {
    fs::remove(file);
    const auto r = run_vorsa(command(cmd, module("setsid_builder")));
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
    std::ifstream in(file);
    pid_t helper = 0;
    ASSERT_TRUE(in >> helper) << cmd << ": the helper wrote no pid";
    EXPECT_TRUE(dead(helper)) << cmd << ": helper " << helper << " outlived the tool";
    if (!dead(helper)) ::kill(helper, SIGKILL);
  }
  ::unsetenv("HOSTILE_PID_FILE");
  fs::remove(file);
}

// A module that sends SIGKILL to an unrelated process of the same user (a
// sleeper this test started, leading a group of its own) and to that group
// reaches neither, whichever way the run is kept apart here, and the run
// goes on as if nothing happened.
TEST(Signals, AnUnrelatedProcessIsOutOfTheModulesReach) {
  const pid_t sleeper = ::fork();
  ASSERT_GE(sleeper, 0);
  if (sleeper == 0) {
    ::setpgid(0, 0);
    ::sleep(60);
    ::_exit(0);
  }
  ::setpgid(sleeper, sleeper);
  ::setenv("HOSTILE_TARGET_PID", std::to_string(sleeper).c_str(), 1);
  for (const auto& cmd : commands) {
    const auto r = run_vorsa(command(cmd, module("kill_builder")));
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
    EXPECT_NE(r.err.find("module stderr: hostile: kill refused"), std::string::npos) << cmd << ": " << r.err;
    EXPECT_EQ(r.err.find("hostile: kill sent"), std::string::npos) << cmd << ": " << r.err;
    EXPECT_FALSE(dead(sleeper)) << cmd << ": the module killed " << sleeper;
  }
  // Nor can it lower that process's limits, priority or processors.
  const std::string limits_before = read_text("/proc/" + std::to_string(sleeper) + "/limits");
  for (const auto& cmd : commands) {
    const auto r = run_vorsa(command(cmd, module("reach_builder")));
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
    for (const std::string what : {"prlimit", "setpriority", "affinity"})
      EXPECT_NE(r.err.find("module stderr: hostile: " + what + " refused"), std::string::npos) << cmd << ": " << r.err;
  }
  EXPECT_EQ(read_text("/proc/" + std::to_string(sleeper) + "/limits"), limits_before);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(sleeper)), 0);
  ::unsetenv("HOSTILE_TARGET_PID");
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// Run from a terminal (vorsa leads a session whose controlling terminal is
// a pseudo-terminal), a module that opens /dev/tty finds none: it cannot
// write to the terminal, push a line into its input for the shell to run,
// turn its echo off, or stop the run on it.
TEST(Terminal, IsNotTheModules) {
  for (const auto& cmd : commands) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    auto args = command(cmd, module("tty_builder"));
    args.insert(args.begin(), vorsa_path());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::setsid();
      const int fd = ::open(slave.c_str(), O_RDWR);  // the session's controlling terminal
      if (fd < 0) ::_exit(120);
      for (int std_fd = 0; std_fd <= 2; ++std_fd) ::dup2(fd, std_fd);
      ::execv(argv[0], argv.data());
      ::_exit(121);
    }
    std::string shown;
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) shown.append(buffer, static_cast<std::size_t>(n));
    int w = 0;
    ::waitpid(pid, &w, 0);
    // The terminal's settings after the run, read through a new opening of it.
    const int again = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    termios settings{};
    const bool read_settings = again >= 0 && ::tcgetattr(again, &settings) == 0;
    if (again >= 0) ::close(again);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 0) << cmd << ": " << w << "\n" << shown;
    EXPECT_NE(shown.find("module stderr: hostile: no terminal"), std::string::npos) << cmd << ": " << shown;
    EXPECT_EQ(shown.find("hostile on the terminal"), std::string::npos) << cmd << ": " << shown;
    EXPECT_EQ(shown.find("hostile-injected"), std::string::npos) << cmd << ": " << shown;
    EXPECT_TRUE(read_settings && (settings.c_lflag & ECHO)) << cmd << ": the terminal's echo is off";
  }
}

// A module that writes over the file --output-file names and makes one
// beside it, then crashes: where the worker can have a mount namespace the
// tool's output directory is read-only to it, and the old file stays as it
// was.
TEST(Output, TheModuleCannotWriteTheToolsOutputDirectory) {
  const fs::path dir = fs::path(testing::TempDir()) / ("vorsa_hostile_clobber." + std::to_string(getpid()));
  fs::create_directories(dir);
  // A read-only view of the directory, made as the tool's worker makes it:
  // in a user namespace, or as root.
  const pid_t probe = ::fork();
  if (probe == 0) {
    const bool made = ::unshare(::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
                      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                      ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    ::_exit(made ? 0 : 1);
  }
  int w = 0;
  ::waitpid(probe, &w, 0);
  if (!WIFEXITED(w) || WEXITSTATUS(w) != 0) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no mount namespace here";
  }
  const std::string path = module("clobber_builder");
  for (const std::string target : {"rows.csv", "tank.fmu"}) {
    const fs::path file = dir / target;
    std::ofstream(file) << "old\n";
    const auto args =
        target.ends_with(".csv")
            ? std::vector<std::string>{"simulate", path,          "--param", "S=1",           "--level0",
                                       "1",        "--stop-time", "1",       "--output-file", file.string()}
            : std::vector<std::string>{"fmu", path, "--param", "S=1", "--no-check", "--output-file", file.string()};
    const auto r = run_vorsa(args);
    EXPECT_EQ(r.status, 3) << target << ": " << r.err;
    EXPECT_NE(r.err.find("module stderr: hostile: write over the output refused"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("module stderr: hostile: a file beside the output refused"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(file), "old\n") << target;
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_TRUE(e.path().extension() == ".csv" || e.path().extension() == ".fmu") << "left behind: " << e.path();
  }
  fs::remove_all(dir);
}

// A callback that sets flush-to-zero, denormals-are-zero and rounding up at
// levels from 0.25 to 0.35, after its own arithmetic, changes nothing of the
// run: the rows are the well-behaved module's, bit for bit.
TEST(FloatingPoint, ACallbackThatChangesTheStateChangesNoRow) {
  const fs::path dir = fs::path(testing::TempDir()) / ("vorsa_hostile_fenv." + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<std::string> rows;
  for (const std::string name : {"good", "fenv_at_level"}) {
    const fs::path csv = dir / (name + ".csv");
    const auto r = run_vorsa({"simulate", module(name), "--param", "S=1", "--level0", "1", "--stop-time", "3",
                              "--output-interval", "1e-3", "--output-file", csv.string()});
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    rows.push_back(read_text(csv));
  }
  EXPECT_FALSE(rows[0].empty());
  EXPECT_EQ(rows[0], rows[1]);
  fs::remove_all(dir);
}

// The module reads stdin to its end: it finds nothing, and what the caller
// meant for the commands after vorsa is still there for them.
TEST(Stdin, IsNotTheModules) {
  const std::string line =
      "printf 'a\\nb\\n' | (" + shell_line(command("inspect", module("stdin_builder"))) + " 2>&1 >/dev/null; cat)";
  const std::string out = shell_output(line);
  EXPECT_NE(out.find("module stderr: hostile read 0 bytes of stdin"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("a\nb\n")) << out;
}

#ifndef VORSA_SANITIZE_BUILD
// Threads whose stacks do not fit in the child's limit are the tool's own
// trouble (exit 2, out of memory), not an abort reported as a crash.
TEST(Check, ThreadsThatCannotStartAreTheToolsOutOfMemory) {
  const auto r = run_vorsa({"check", module("good"), "-t", "reentrancy.threads", "--memory-limit", "16M"});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("the tool ran out of memory within the child's limit of 16 MiB"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
}
#endif

// A module that takes a host block and gives it back in every callback keeps
// nothing, and the tool keeps nothing of those calls either: a simulation of
// 100,001 rows peaks near what the good module's does (about 12 MB; a record
// of every call took 59 MB).
TEST(Simulate, HostCallsInEveryCallbackKeepNothing) {
  const fs::path out = fs::path(testing::TempDir()) / ("vorsa_hostile_churn." + std::to_string(getpid()) + ".csv");
  const auto r = run_vorsa({"simulate", module("calloc_churn_callback"), "--param", "S=1", "--level0", "1",
                            "--stop-time", "1", "--output-interval", "1e-5", "--output-file", out.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_LT(r.peak_rss_kib, 32 * 1024) << r.out << r.err;
  fs::remove(out);
}

// A module that aborts with core dumps allowed and a core pattern that writes
// to the working directory leaves no core file there.
TEST(Crash, LeavesNoCoreFile) {
  const fs::path dir = fs::path(testing::TempDir()) / ("vorsa_hostile_core." + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string line = "cd '" + dir.string() + "' && ulimit -c unlimited && " +
                           shell_line(command("inspect", module("abort_builder"))) + " >/dev/null 2>&1";
  const int w = std::system(line.c_str());
  EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 3) << w;
  for (const auto& e : fs::directory_iterator(dir)) ADD_FAILURE() << "left behind: " << e.path();
  fs::remove_all(dir);
}

// A caller that ignores SIGCHLD (inherited across exec) still gets the good
// module's results, not a time-out.
TEST(Caller, IgnoringSigchldChangesNothing) {
  for (const auto& cmd : commands) {
    const std::string line =
        "env --ignore-signal=CHLD " + shell_line(command(cmd, module("good"))) + " >/dev/null 2>&1";
    const int w = std::system(line.c_str());
    EXPECT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) == 0) << cmd << ": " << w;
  }
}

// Starts vorsa with `args` and waits up to 5 s for the child it runs the
// module in: {vorsa's pid, the child's}, the child 0 when none appeared.
std::pair<pid_t, pid_t> start_with_child(std::vector<std::string> args) {
  args.insert(args.begin(), vorsa_path());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {0, 0};
  pid_t child = 0;
  for (int i = 0; i < 500 && !child; ++i) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    if (!(children >> child)) {
      child = 0;
      usleep(10000);
    }
  }
  return {pid, child};
}

// SIGTERM or SIGINT to the tool while its child is inside a looping module:
// the tool ends by that signal and takes the child's whole group with it.
TEST(Interrupt, KillsTheChildThatRunsTheModule) {
  for (const int signal : {SIGTERM, SIGINT}) {
    const auto [pid, child] = start_with_child({"inspect", module("hang_builder"), "--timeout", "60"});
    ASSERT_NE(pid, 0) << "vorsa did not start";
    ASSERT_NE(child, 0) << "no child process appeared";
    usleep(100000);  // let it reach the builder
    kill(pid, signal);
    int w = 0;
    waitpid(pid, &w, 0);
    EXPECT_TRUE(WIFSIGNALED(w) && WTERMSIG(w) == signal) << w;
    bool gone = false;
    for (int i = 0; i < 200 && !(gone = dead(child)); ++i) usleep(10000);
    EXPECT_TRUE(gone) << "child " << child << " survived the tool";
  }
}

// SIGTERM, or SIGKILL (as a module that kills the tool would send), in the
// middle of a long simulation, the output's directory renamed first or not:
// the old output file stays as it was and no temporary file is left beside
// it.
TEST(Interrupt, LeavesTheOldOutputFileAndNoTemporaryFile) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    for (const bool rename_directory : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (rename_directory ? ", the directory renamed" : ""));
      const fs::path dir = fs::path(testing::TempDir()) / ("vorsa_hostile_interrupt." + std::to_string(getpid()));
      const fs::path moved = dir.string() + ".moved";
      fs::create_directories(dir);
      const fs::path csv = dir / "out.csv";
      std::ofstream(csv) << "old\n";
      const auto [pid, child] = start_with_child({"simulate",          known_module("dolvy_module").path,
                                                  "--param",           "Sodtok=0.01",
                                                  "--param",           "g=9.81",
                                                  "--param",           "Sdolvy=1",
                                                  "--level0",          "2",
                                                  "--inflow",          "0.05",
                                                  "--stop-time",       "1e6",
                                                  "--output-interval", "1e-3",
                                                  "--timeout",         "60",
                                                  "--output-file",     csv.string()});
      ASSERT_NE(pid, 0) << "vorsa did not start";
      ASSERT_NE(child, 0) << "no child process appeared";
      usleep(300000);  // well into the run, rows being written to the temporary file
      if (rename_directory) fs::rename(dir, moved);
      kill(pid, signal);
      int w = 0;
      waitpid(pid, &w, 0);
      EXPECT_TRUE(WIFSIGNALED(w) && WTERMSIG(w) == signal) << w;
      for (int i = 0; i < 200 && !dead(child); ++i) usleep(10000);  // SIGKILL: the child follows by itself
      const fs::path now = rename_directory ? moved : dir;
      EXPECT_EQ(read_text(now / "out.csv"), "old\n");
      for (const auto& e : fs::directory_iterator(now))
        EXPECT_EQ(e.path(), now / "out.csv") << "left behind: " << e.path();
      fs::remove_all(now);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileModule, testing::ValuesIn(cases()), [](const auto& info) {
  std::string name = info.param.command + "_" + info.param.module + "_" + std::to_string(info.index);
  return name;
});

}  // namespace
