#include "run_vorsa.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vorsa::test {
namespace {

namespace fs = std::filesystem;

constexpr int signal_status_base = 128;  // the shell's convention for "ended by a signal"

// A fresh directory for one run's two output files.
fs::path fresh_directory() {
  std::string pattern = (fs::path(testing::TempDir()) / "vorsa_run.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

const char* vorsa_path() { return VORSA_PATH; }

VorsaRun run_vorsa(const std::vector<std::string>& args) { return run_program(VORSA_PATH, args); }

VorsaRun run_program(const std::string& program, const std::vector<std::string>& args) {
  VorsaRun run;
  const fs::path dir = fresh_directory();
  if (dir.empty()) {
    ADD_FAILURE() << "cannot make a directory for vorsa's output: " << std::strerror(errno);
    return run;
  }
  const fs::path out = dir / "stdout", err = dir / "stderr";
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    fs::remove_all(dir);
    return run;
  }
  int wstatus = 0;
  rusage usage{};
  if (::wait4(pid, &wstatus, 0, &usage) != pid) {
    ADD_FAILURE() << "cannot wait for " << program << ": " << std::strerror(errno);
    fs::remove_all(dir);
    return run;
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : signal_status_base + WTERMSIG(wstatus);
  run.peak_rss_kib = usage.ru_maxrss;
  run.out = read_text(out);
  run.err = read_text(err);
  fs::remove_all(dir);
  return run;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string show(const VorsaRun& run) {
  return "exit " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

}  // namespace vorsa::test
