// Running one check, in a child process or in this one, and the outcome's
// JSON form, which is also how a child hands its outcome back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <regex>

#include "checks.h"

namespace vorsa::check {

std::string status_name(Status status) {
  switch (status) {
    case Status::pass: return "PASS";
    case Status::fail: return "FAIL";
    case Status::skip: return "SKIP";
    case Status::crashed: return "CRASHED";
    case Status::timeout: return "TIMEOUT";
  }
  return "?";
}

Outcome Outcome::passed(std::string reason, std::vector<std::string> details) {
  return {Status::pass, std::move(reason), std::move(details), 0};
}
Outcome Outcome::failed(std::string reason, std::vector<std::string> details) {
  return {Status::fail, std::move(reason), std::move(details), 0};
}
Outcome Outcome::skipped(std::string reason) { return {Status::skip, std::move(reason), {}, 0}; }

nlohmann::json to_json(const Outcome& o) {
  std::string status = status_name(o.status);
  for (auto& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  nlohmann::json j{{"status", status}, {"reason", o.reason}, {"details", o.details}};
  if (o.status == Status::crashed) {
    j["signal"] = o.signal;
    j["signal_name"] = signal_name(o.signal);
  }
  return j;
}

Outcome outcome_from_json(const nlohmann::json& j) {
  Outcome o;
  const std::string s = j.at("status").get<std::string>();
  if (s == "pass") o.status = Status::pass;
  else if (s == "fail") o.status = Status::fail;
  else if (s == "skip") o.status = Status::skip;
  else if (s == "crashed") o.status = Status::crashed;
  else o.status = Status::timeout;
  o.reason = j.at("reason").get<std::string>();
  o.details = j.at("details").get<std::vector<std::string>>();
  o.signal = j.value("signal", 0);
  return o;
}

std::string signal_name(int signal) {
  if (const char* abbrev = sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(signal);
}

std::vector<const Check*> select_checks(const std::vector<std::string>& include, const std::vector<std::string>& exclude) {
  std::vector<std::regex> in, ex;
  for (const auto& r : include) in.emplace_back(r, std::regex::ECMAScript);
  for (const auto& r : exclude) ex.emplace_back(r, std::regex::ECMAScript);
  std::vector<const Check*> out;
  for (const auto& c : all_checks()) {
    auto matches = [&](const std::regex& r) { return std::regex_search(c.id, r); };
    if (!in.empty() && std::none_of(in.begin(), in.end(), matches)) continue;
    if (std::any_of(ex.begin(), ex.end(), matches)) continue;
    out.push_back(&c);
  }
  return out;
}

namespace {

Outcome run_here(const Check& check, const CheckContext& context) {
  try {
    return check.run(context);
  } catch (const std::exception& e) {
    return Outcome::failed(std::string("the check stopped: ") + e.what());
  }
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Outcome run_check(const Check& check, const CheckContext& context, bool in_process, std::chrono::milliseconds timeout) {
  if (in_process) return run_here(check, context);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(fds[0]);
    const Outcome o = run_here(check, context);
    write_all(fds[1], to_json(o).dump());
    ::close(fds[1]);
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);

  std::string text;
  bool timed_out = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) continue;  // the deadline is checked above
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file: the child is done or dead
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (timed_out) {
    Outcome o;
    o.status = Status::timeout;
    o.reason = "no result within " + std::to_string(timeout.count()) + " ms: killed";
    return o;
  }
  if (WIFSIGNALED(status)) {
    Outcome o;
    o.status = Status::crashed;
    o.signal = WTERMSIG(status);
    o.reason = "the checking process was killed by " + signal_name(o.signal) + " (" + strsignal(o.signal) + ")";
    return o;
  }
  try {
    if (!text.empty()) return outcome_from_json(nlohmann::json::parse(text));
  } catch (const std::exception&) {
  }
  Outcome o;
  o.status = Status::crashed;
  o.reason = "the checking process exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
             " without a result";
  return o;
}

}  // namespace vorsa::check
