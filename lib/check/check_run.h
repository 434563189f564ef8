// A run of the conformance checks over one or more modules, as vorsa check
// and vorsa.check both make it: the ranges of its sizes, its time limits,
// the load of each module before any check, and the tally of the outcomes
// with its one sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks.h"
#include "contain.h"

namespace vorsa::check {

// The random cases per callback, and the threads of the reentrancy check.
inline constexpr std::int64_t default_cases = 256, min_cases = 1, max_cases = 1'000'000;
inline constexpr std::int64_t default_threads = 4, min_threads = 1, max_threads = 256;

// Refuses cases or threads outside their ranges (inputs::UsageError), each
// named as the face names it ("--cases", "cases").
void require_run_size(std::int64_t cases, std::int64_t threads, std::string_view cases_name,
                      std::string_view threads_name);

struct RunOptions {
  std::vector<const Check*> checks;  // select_checks()
  std::uint64_t seed = 1;
  int cases = static_cast<int>(default_cases);
  int threads = static_cast<int>(default_threads);
  std::optional<std::chrono::milliseconds> timeout;  // each check's; none: check_time_limit(cases)
  std::uint64_t memory_limit = contain::default_memory_limit();
  bool in_process = false;
};

// The time limit of each check, and of the load of each module before them:
// never longer than a contained call's default, which is all a load needs.
struct RunLimits {
  std::chrono::milliseconds check, load;
};
RunLimits run_limits(const RunOptions& options);

// How many checks ended how: "12 checks, 11 passed, 0 failed, 1 skipped".
// A crash or a timeout is a failed check.
struct Tally {
  int passed = 0, failed = 0, skipped = 0;
  void add(Status status);
  int total() const { return passed + failed + skipped; }
  std::string sentence() const;
  nlohmann::json to_json() const;  // {"checks", "passed", "failed", "skipped"}
};

// What the faces hook into a run.
struct RunHooks {
  // Runs each step that starts a child (a load, a check): where a face hands
  // its signals over. Default: runs it.
  std::function<void(const std::function<void()>&)> contained;
  // Called in each check's child before the check (a fresh host).
  std::function<void()> in_child;
  // Called as each module's checks begin (before the run reads its
  // options for that module), and after each check.
  std::function<void(std::size_t module)> module_started;
  std::function<void(std::size_t module, const Check&, const Outcome&)> checked;
  // Called after `checked` with the checks done and the checks of the whole
  // run (every module's), and while a check runs in a child with the part
  // of it done added (13.25 of 23) where the check reports its cases.
  std::function<void(double done, double total)> progress;
};

// A module that cannot be checked: the file does not load (`crashed`
// false: bad input), or loading it crashed, hung or ended its child.
class LoadFailed : public std::runtime_error {
 public:
  LoadFailed(const std::string& what, bool module_fault) : std::runtime_error(what), module_fault(module_fault) {}
  bool module_fault;
};

struct ModuleRun {
  std::string module;
  std::vector<Outcome> outcomes;  // one per options.checks, in order
};

// Loads every module first (LoadFailed for the first that does not load),
// then runs the checks on each in turn.
std::vector<ModuleRun> run_checks(const std::vector<std::string>& modules,
                                  const std::vector<std::optional<nlohmann::json>>& expected, const RunOptions& options,
                                  Tally& tally, const RunHooks& hooks = {});

}  // namespace vorsa::check
