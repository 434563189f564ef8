// The conformance checks of `vorsa check`: each proves one rule a module for
// the host must keep, on the built file or on the module loaded into the
// stand-in host, and ends as pass, fail or skip with a reason that names the
// offending symbol, byte, call step or input bits.
//
// The checks are plain functions of a CheckContext. run_check() runs one in a
// forked child (or in this process), so that a crash or a hang of the module
// is reported as such instead of ending the checker.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contain.h"

namespace vorsa::check {

enum class Status { pass, fail, skip, crashed, timeout };

// "PASS", "FAIL", "SKIP", "CRASHED", "TIMEOUT"
std::string status_name(Status status);

struct Outcome {
  Status status = Status::pass;
  std::string reason;                // one line
  std::vector<std::string> details;  // further lines: findings, dependencies
  int signal = 0;                    // for crashed

  static Outcome passed(std::string reason, std::vector<std::string> details = {});
  static Outcome failed(std::string reason, std::vector<std::string> details = {});
  static Outcome skipped(std::string reason);
};

nlohmann::json to_json(const Outcome& outcome);

struct CheckContext {
  std::filesystem::path module;
  std::uint64_t seed = 1;
  int cases = 256;                                     // random cases per callback, setup/cleanup cycles
  int threads = 4;                                     // for the reentrancy check
  std::optional<nlohmann::json> expected_declaration;  // from --expect
};

struct Check {
  std::string id;           // stable, e.g. "elf.single-export"
  std::string description;  // one sentence
  std::function<Outcome(const CheckContext&)> run;
};

// Every check, in the order they run.
const std::vector<Check>& all_checks();

// A -t or -x expression that is not a regular expression ("bad -t/-x regular
// expression: WHY") or longer than max_pattern_length.
// std::regex matches recursively: a very long pattern would overflow the stack.
inline constexpr std::size_t max_pattern_length = 1000;

class SelectionError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Checks whose id matches one of `include` (all when it is empty) and none of
// `exclude`; both are ECMAScript regular expressions searched in the id.
// Throws SelectionError for a bad expression.
std::vector<const Check*> select_checks(const std::vector<std::string>& include,
                                        const std::vector<std::string>& exclude);

// Why a run passed nothing: "nothing was checked (no check selected)", or
// "(every selected check was skipped)".
std::string nothing_checked(bool every_one_skipped);

// One entry of a module's "checks" in check --json: the outcome with the
// check's id.
nlohmann::json result_json(const Check& check, const Outcome& outcome);

inline constexpr std::chrono::milliseconds default_check_timeout{20000};

// The time limit of one check for `cases` random cases: the default for up
// to 256 cases, growing in proportion beyond (the slowest check's work does).
std::chrono::milliseconds check_time_limit(int cases);

// Runs `check` on `context`: in a forked child unless `in_process`. A child
// killed by a signal gives Status::crashed with the signal, one that outlives
// `timeout` is killed and gives Status::timeout; either names the phase the
// module was in. What the module wrote on stdout and stderr is shown on
// stderr, labelled. Exceptions thrown by the check become a failure, but
// contain::EnvironmentError (no temporary directory: the tool's trouble) is
// thrown on. The child's address space may grow by `memory_limit` bytes (0:
// no limit).
// `progress`, when given, is called in this process with the part of the
// check done (0 to 1) as a check in a child reports it
// (contain::report_progress).
Outcome run_check(const Check& check, const CheckContext& context, bool in_process,
                  std::chrono::milliseconds timeout = default_check_timeout,
                  std::uint64_t memory_limit = contain::default_memory_limit(),
                  const std::function<void(double part)>& progress = {});

// Opens the module in a child: passed when it loads, failed with the
// loader's message, or crashed or timed out as the child ended.
Outcome load_outcome(const std::filesystem::path& module, std::chrono::milliseconds timeout,
                     std::uint64_t memory_limit = contain::default_memory_limit());

// Opens the module in a child, so that a file that cannot be loaded is bad
// input rather than a string of failed checks: empty when it loads, else
// what is wrong with it (the loader's message, or "PATH: loading it: " and
// how the child ended).
std::optional<std::string> load_failure(const std::filesystem::path& module, std::chrono::milliseconds timeout,
                                        std::uint64_t memory_limit = contain::default_memory_limit());

}  // namespace vorsa::check
