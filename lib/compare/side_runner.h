// Running one side's work on its module in a contained child process
// (lib/contain), so that a module that crashes or hangs ends that
// child, not the comparison. The work hands back JSON; a crash, a time-out or
// an exception becomes a SideFailure that says which phase of the comparison
// failed, and how and where in the module.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>

namespace vorsa::compare {

// The module could not be worked on: it is not a module, or its process
// crashed, hung or stopped with an error. The message names the file and
// the phase.
class SideFailure : public std::runtime_error {
 public:
  // `module_fault`: the module crashed, hung, ended its child or wrote into
  // the result pipe; otherwise the side's work refused the file (bad input).
  explicit SideFailure(const std::string& what, bool module_fault = true)
      : std::runtime_error(what), module_fault(module_fault) {}
  bool module_fault;
};

struct SideWork {
  std::string module;  // the file, as given
  std::string phase;   // "the survey", "the evaluation"...
  std::function<nlohmann::json()> work;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};  // then the child is killed
  // What the work reports with contain::report_progress(), as it runs.
  std::function<void(double done, double total)> progress;
};

// A side's result that has not the form or the shape the comparison needs.
// The side ran the module, so what it hands back is checked as any input:
// this is that side's failure, never an index past what is there.
class MalformedSide : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the work in a child process; throws SideFailure when it fails.
nlohmann::json run_side(const SideWork& side);

// What `read` makes of a side's JSON; a nlohmann::json::exception or
// MalformedSide there is SideFailure: "M: PHASE gave no readable result".
template <class T>
T read_side(const SideWork& side, const nlohmann::json& result, const std::function<T(const nlohmann::json&)>& read);

// Runs a's work and then b's, each in a child process of its own, and
// returns what `read` makes of their results, or throws SideFailure for the
// first that failed.
template <class T>
std::pair<T, T> run_both(const SideWork& a, const SideWork& b, const std::function<T(const nlohmann::json&)>& read) {
  T first = read_side(a, run_side(a), read);
  return {std::move(first), read_side(b, run_side(b), read)};
}

[[noreturn]] void unreadable(const SideWork& side);

template <class T>
T read_side(const SideWork& side, const nlohmann::json& result, const std::function<T(const nlohmann::json&)>& read) {
  try {
    return read(result);
  } catch (const nlohmann::json::exception&) {
    unreadable(side);
  } catch (const MalformedSide&) {
    unreadable(side);
  }
}

}  // namespace vorsa::compare
