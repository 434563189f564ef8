#include "side_runner.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "cli_common.h"
#include "contain.h"

namespace vorsa::compare {

namespace {

// The work runs contained (contain.h of the tool); its JSON comes back as
// text. A LoadError's message names the file already.
nlohmann::json run_contained(const SideWork& side) {
  contain::Options options;
  options.time_limit = side.timeout;
  const auto ran = contain::run([&side] { return cli::json_text(side.work()); }, options);
  contain::show_captured(ran, stderr);
  switch (ran.ending) {
    case contain::Ending::returned:
      try {
        return nlohmann::json::parse(ran.result);
      } catch (const nlohmann::json::exception&) {
        throw SideFailure(side.module + ": " + side.phase + " gave no readable result");
      }
    case contain::Ending::threw:
      if (ran.result.starts_with(side.module)) throw SideFailure(ran.result);
      throw SideFailure(side.module + ": " + side.phase + " failed: " + ran.result);
    default: throw SideFailure(side.module + ": " + side.phase + ": " + ran.what());
  }
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Side b runs under a process forked from this one while this one, still
// single-threaded, runs side a: no thread is ever forked from. That process
// hands back b's result or its failure, marked by the first byte.
std::pair<nlohmann::json, nlohmann::json> run_both(const SideWork& a, const SideWork& b) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw SideFailure(std::string("cannot make a pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw SideFailure(std::string("cannot fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::string out;
    try {
      out = "+" + run_contained(b).dump();
    } catch (const std::exception& e) {
      out = std::string("-") + e.what();
    }
    std::fflush(nullptr);
    ::_exit(write_all(fds[1], out) ? 0 : 1);
  }
  ::close(fds[1]);
  nlohmann::json first;
  std::optional<SideFailure> failure;
  try {
    first = run_contained(a);
  } catch (const SideFailure& e) {
    failure = e;
  }
  const std::string second = read_all(fds[0]);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure) throw *failure;
  if (second.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw SideFailure(b.module + ": " + b.phase + ": the process that ran it gave no result");
  if (second[0] == '-') throw SideFailure(second.substr(1));
  try {
    return {std::move(first), nlohmann::json::parse(second.substr(1))};
  } catch (const nlohmann::json::exception&) {
    throw SideFailure(b.module + ": " + b.phase + " gave no readable result");
  }
}

}  // namespace vorsa::compare
