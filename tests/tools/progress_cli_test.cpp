// The progress line of vorsa simulate, check and compare as a user sees it:
// the built vorsa run on pseudo-terminals, its terminal output read back
// byte for byte (no newline translation, no echo) and cut at the line's
// erasures. A progress frame is what follows an erasure up to the next
// one, without a newline; the command's own output is everything else, and
// must be what the same command prints on pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "module_table.h"
#include "run_vorsa.h"

namespace vorsa::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view erase = "\r\x1b[K";

// What a terminal run wrote: on the terminal of stdin (and of stdout and
// stderr where they are on it), on a second terminal or on a pipe.
struct TerminalRun {
  int status = -1;       // the wait status
  std::string terminal;  // the first terminal's bytes
  std::string second;    // stderr's own terminal or pipe, when not the first terminal
  bool acted = false;    // `act` was called
};

enum class Stderr { same_terminal, own_terminal, pipe };
enum class Stdout { terminal, pipe };

struct Pty {
  int master = -1, slave = -1;
  Pty() {
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    termios t{};
    ::tcgetattr(slave, &t);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);                    // bytes as written
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOCTL | ICANON);  // Ctrl-C still signals (ISIG)
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

// Runs vorsa with `args`, stdin always on the first terminal (its
// controlling terminal). `act`, when given, is called as output comes with
// the first terminal's bytes (or stderr's own) until it returns true: where
// the test types Ctrl-C or sends a signal. Fails the test past two minutes.
TerminalRun run_on_terminal(const std::vector<std::string>& args, Stdout out, Stderr err,
                            const std::function<bool(const std::string&, pid_t, int master)>& act = {}) {
  Pty first;
  std::optional<Pty> second;
  int pipe_fds[2] = {-1, -1};
  if (err == Stderr::own_terminal) second.emplace();
  if ((err == Stderr::pipe || out == Stdout::pipe) && ::pipe2(pipe_fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  std::vector<std::string> words{vorsa_path()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(first.slave, TIOCSCTTY, 0);
    ::dup2(first.slave, 0);
    ::dup2(out == Stdout::terminal ? first.slave : pipe_fds[1], 1);
    ::dup2(err == Stderr::same_terminal ? first.slave : err == Stderr::own_terminal ? second->slave : pipe_fds[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(first.slave);
  first.slave = -1;
  if (second) {
    ::close(second->slave);
    second->slave = -1;
  }
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  TerminalRun run;
  std::string* into[2] = {&run.terminal, &run.second};
  int fds[2] = {first.master, second ? second->master : pipe_fds[0]};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (fds[0] >= 0 || fds[1] >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "vorsa " << args[0] << " still running after two minutes";
      break;
    }
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, 1000) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !p[i].revents) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n <= 0) {  // a terminal whose every slave is closed reads EIO
        fds[i] = -1;
        continue;
      }
      into[i]->append(buffer, static_cast<std::size_t>(n));
    }
    if (act && !run.acted) run.acted = act(err == Stderr::own_terminal ? run.second : run.terminal, pid, first.master);
  }
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

// The terminal's bytes cut at the erasures: the progress frames, the rest,
// and whether the last frame was left on the line.
struct Screen {
  std::vector<std::string> frames;
  std::string text;
  bool frame_left = false;
};

Screen read_screen(const std::string& bytes) {
  Screen s;
  std::size_t at = bytes.find(erase);
  s.text = bytes.substr(0, at);
  while (at != std::string::npos) {
    const std::size_t from = at + erase.size();
    at = bytes.find(erase, from);
    const std::string piece = bytes.substr(from, at == std::string::npos ? std::string::npos : at - from);
    if (!piece.empty() && piece.find('\n') == std::string::npos) {
      s.frames.push_back(piece);
      s.frame_left = at == std::string::npos;
    } else {
      s.text += piece;
    }
  }
  return s;
}

// "check [#####     ]  45%  10/23 checks  3.2 checks/s  0:04 left": the
// count, the rate and a real estimate.
bool full_frame(const std::string& frame) {
  static const std::regex form(
      R"(^(simulate|check|compare) (\[[# ]+\] )? *\d+%  [0-9.]+/[0-9.]+ (s|checks|cases)  [0-9.]+ \3/s  (\d+:)?\d+:\d\d left$)");
  return std::regex_match(frame, form);
}

std::string shown(const std::string& bytes) {
  std::string s;
  for (unsigned char c : bytes)
    s += c == '\r' ? std::string("\\r") : c == 0x1b ? std::string("\\e") : std::string(1, c);
  return s.size() > 4000 ? s.substr(0, 2000) + "\n...\n" + s.substr(s.size() - 2000) : s;
}

class ProgressLine : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("vorsa_progress_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "." +
            std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string module(const std::string& name) { return known_module(name).path; }

  // Each command, long enough on any machine to be drawn several times.
  std::vector<std::vector<std::string>> commands() const {
    return {{"simulate", module("dolvy_module"), "--param", "Sodtok=0.01", "--param", "g=9.81", "--param", "Sdolvy=1",
             "--level0", "2", "--inflow", "0.05", "--stop-time", "20000", "--output-interval", "0.01", "-o",
             (dir_ / "rows.csv").string()},
            {"check", module("dolvy_module"), "--seed", "1", "--cases", "1000"},
            {"compare", module("dolvy_module"), module("dolvy2_module"), "--seed", "1", "--cases", "500000"}};
  }

  fs::path dir_;
};

// On a terminal: frames with the rate and an estimate, the last one erased,
// and around them exactly what the command prints on pipes (and the same
// rows in the same file).
TEST_F(ProgressLine, OnATerminalShowsTheRateAndTheTimeLeftAndLeavesNothing) {
  for (const auto& args : commands()) {
    SCOPED_TRACE(args[0]);
    const auto piped = run_vorsa(args);
    const std::string rows = read_text(dir_ / "rows.csv");
    const auto r = run_on_terminal(args, Stdout::terminal, Stderr::same_terminal);
    ASSERT_TRUE(WIFEXITED(r.status)) << shown(r.terminal);
    EXPECT_EQ(WEXITSTATUS(r.status), piped.status) << shown(r.terminal);
    const auto screen = read_screen(r.terminal);
    EXPECT_TRUE(std::any_of(screen.frames.begin(), screen.frames.end(), full_frame)) << shown(r.terminal);
    EXPECT_FALSE(screen.frame_left) << shown(r.terminal);
    EXPECT_EQ(screen.text, piped.out + piped.err) << shown(r.terminal);
    EXPECT_EQ(read_text(dir_ / "rows.csv"), rows);
  }
}

// Stderr on a pipe (stdout still a terminal): no line on either; on a
// terminal with --no-progress: none either, and the same ending; nor where
// the rows stream to stdout on stderr's terminal, which gets them bit for
// bit.
TEST_F(ProgressLine, NoneWhereStderrIsNoTerminalOrWithNoProgress) {
  auto rows_on_stdout = commands()[0];
  rows_on_stdout[13] = "10000";  // a million rows through the terminal
  rows_on_stdout.back() = "-";
  const auto piped = run_vorsa(rows_on_stdout);
  const auto rows = run_on_terminal(rows_on_stdout, Stdout::terminal, Stderr::same_terminal);
  EXPECT_TRUE(WIFEXITED(rows.status) && WEXITSTATUS(rows.status) == 0) << rows.status;
  EXPECT_TRUE(rows.terminal == piped.out) << shown(rows.terminal);

  for (auto args : commands()) {
    SCOPED_TRACE(args[0]);
    const auto on_pipe = run_on_terminal(args, Stdout::terminal, Stderr::pipe);
    ASSERT_TRUE(WIFEXITED(on_pipe.status)) << shown(on_pipe.terminal);
    EXPECT_EQ(on_pipe.terminal.find_first_of("\r\x1b"), std::string::npos) << shown(on_pipe.terminal);
    EXPECT_EQ(on_pipe.second.find_first_of("\r\x1b"), std::string::npos) << shown(on_pipe.second);
    args.push_back("--no-progress");
    const auto off = run_on_terminal(args, Stdout::terminal, Stderr::same_terminal);
    ASSERT_TRUE(WIFEXITED(off.status)) << shown(off.terminal);
    EXPECT_EQ(WEXITSTATUS(off.status), WEXITSTATUS(on_pipe.status)) << shown(off.terminal);
    EXPECT_EQ(off.terminal, on_pipe.terminal + on_pipe.second) << shown(off.terminal);
  }
}

// Stdout on a terminal of its own: the line goes to stderr's terminal
// alone, stdout's is what stdout is on a pipe (the CSV rows bit for bit),
// and stderr's is, the frames apart, what stderr is on a pipe: what a
// module printed is shown after the line was erased, never after a frame.
TEST_F(ProgressLine, OnlyStderrGetsTheLineAndMessagesComeAfterItsErasure) {
  auto rows_on_stdout = commands()[0];
  rows_on_stdout[13] = "10000";  // a million rows through the terminal
  rows_on_stdout.back() = "-";
  std::vector<std::vector<std::string>> cases{rows_on_stdout};
#ifdef HOSTILE_PRINT_SETUP
  // It prints at every setup: once in simulate, once a check or many times.
  cases.push_back({"simulate", HOSTILE_PRINT_SETUP, "--param", "S=1", "--level0", "2", "--inflow", "1", "--stop-time",
                   "40000", "--output-interval", "0.01", "-o", (dir_ / "rows.csv").string()});
  cases.push_back({"check", HOSTILE_PRINT_SETUP, "--seed", "1", "--cases", "20000", "-x", "protocol"});  // no addresses
#endif
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const auto piped = run_vorsa(args);
    const auto r = run_on_terminal(args, Stdout::terminal, Stderr::own_terminal);
    ASSERT_TRUE(WIFEXITED(r.status)) << shown(r.second);
    EXPECT_EQ(WEXITSTATUS(r.status), piped.status);
    EXPECT_TRUE(r.terminal == piped.out) << "stdout's terminal: " << shown(r.terminal);
    const auto screen = read_screen(r.second);
    EXPECT_TRUE(std::any_of(screen.frames.begin(), screen.frames.end(), full_frame)) << shown(r.second);
    EXPECT_FALSE(screen.frame_left) << shown(r.second);
    EXPECT_EQ(screen.text, piped.err) << shown(r.second);
  }
}

// Ctrl-C typed on the terminal, SIGTERM and SIGHUP sent, once the line is
// drawn: the process ends by that signal as it does without the line, and
// the line is erased first.
TEST_F(ProgressLine, ErasedWhenASignalEndsTheCommand) {
  auto long_check = commands()[1];
  long_check[5] = "100000";
  auto long_simulate = commands()[0];
  long_simulate[13] = "1e6";
  auto long_compare = commands()[2];
  long_compare.back() = "100000000";
  const struct {
    std::vector<std::string> args;
    int signal;
  } cases[] = {{long_check, SIGINT}, {long_simulate, SIGINT}, {long_simulate, SIGTERM}, {long_compare, SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + strsignal(c.signal));
    const auto r = run_on_terminal(c.args, Stdout::terminal, Stderr::same_terminal,
                                   [&](const std::string& so_far, pid_t pid, int master) {
                                     if (read_screen(so_far).frames.empty()) return false;
                                     if (c.signal == SIGINT)
                                       (void)!::write(master, "\x03", 1);  // Ctrl-C, as typed
                                     else
                                       ::kill(pid, c.signal);
                                     return true;
                                   });
    EXPECT_TRUE(r.acted) << shown(r.terminal);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << shown(r.terminal);
    EXPECT_EQ(WTERMSIG(r.status), c.signal);
    const auto screen = read_screen(r.terminal);
    EXPECT_FALSE(screen.frame_left) << shown(r.terminal);
  }
  EXPECT_FALSE(fs::exists(dir_ / "rows.csv"));
}

}  // namespace
}  // namespace vorsa::test
