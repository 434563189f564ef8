// Are two module files the same module? The comparison engine of
// `vorsa compare`: each module is surveyed and evaluated in child processes
// of its own (side.h, contain.h), and what the host would see of each is
// compared, in three groups:
//
//   declaration  the entry point, the builder's calls with every argument
//                (records by their contents, callbacks by where they are
//                registered), the parameter names asked in order, the block
//                size;
//   values       every callback registered by both, on the special-value
//                table and the seeded random cases, bit for bit, with the
//                number of bytes written;
//   behaviour    the setup with every parameter, with some missing and with
//                a failing tox_calloc, and the tox_is_finite calls of each
//                callback on the special cases.
//
// Every difference found is reported; the report stops at nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cases.h"
#include "side.h"
#include "side_runner.h"

namespace vorsa::compare {

inline constexpr std::size_t default_cases = 100000;
inline constexpr std::string_view compare_format = "vorsa-compare/1";

struct Options {
  std::uint64_t seed = 0;
  std::size_t cases = default_cases;  // random cases per callback
  // Any NaN equals any NaN in double outputs: for builds whose compilers may
  // order the operands of a commutative operation either way, which picks
  // the payload when two NaNs meet.
  bool any_nan = false;
  // The time limit of each phase of each side; by default 20 s, and 1 s more
  // for every 10,000 cases the phase runs.
  std::optional<std::chrono::milliseconds> time_limit;
  // Called as the callbacks are evaluated on every case, with the cases
  // done and the cases in all, both modules' counted (twice the special and
  // random cases); none: no progress is reported.
  std::function<void(double done, double total)> progress;
};

enum class Group { declaration, values, behaviour };
std::string group_name(Group group);  // "declaration", "values", "behaviour"

// One case on which a callback's results differ.
struct Example {
  std::size_t case_index = 0;
  bool special = false;  // from the special-value table
  Case inputs;
  Output a, b;                               // values
  std::uint32_t finite_a = 0, finite_b = 0;  // tox_is_finite calls
};

struct Difference {
  Group group = Group::declaration;
  std::string what;            // "builder call 12", "parameter names", "equation 0 method slot 3"
  std::vector<std::string> a;  // what A has there, one item a line (none: A has nothing there)
  std::vector<std::string> b;
  // For values and tox_is_finite counts: on how many cases they differ (a
  // lower bound when `at_least`) and the first of them.
  std::optional<CallbackKey> callback;
  std::size_t differing_cases = 0;
  bool at_least = false;
  // Values: the blocks of Blocks::per_block cases whose digests differ, of all.
  std::size_t differing_blocks = 0, blocks = 0;
  // Values: the outputs differ in the payloads or signs of NaNs alone, so
  // that with --any-nan they are the same.
  bool nan_payloads_only = false;
  std::optional<Example> example;
};

struct Report {
  std::uint64_t seed = 0;
  std::size_t special_cases = 0;
  std::size_t random_cases = 0;
  std::size_t callbacks_compared = 0;
  bool any_nan = false;
  Shape shape;
  std::vector<std::string> names_a, names_b;  // the parameter names each asks for
  std::size_t variables_a = 0, variables_b = 0;
  std::vector<Difference> differences;

  bool same() const { return differences.empty(); }
};

// Throws SideFailure when either file cannot be compared: not a module, or
// a phase of its work crashed, hung or failed.
Report compare_modules(const std::string& a, const std::string& b, const Options& options);

// The text `vorsa compare` prints: the summary line ("same" or
// "N differences"), the seed and case counts, then the differences by group.
// `a` and `b` are the files as given, for the replay commands.
std::string format_report(const Report& report, const std::string& a, const std::string& b);

// The same as JSON, in the conventions of the other forms.
nlohmann::json report_json(const Report& report);

// The arguments of `vorsa eval` that give one side a case's inputs, e.g.
// {"--var", "4=0x1p+0", "--param", "g=0x1.4p+3", "--mode", "1", "--bits"},
// with --allow-missing where a parameter the module asks for is +0 and left
// out. Inputs the module cannot be given that way (a variable past its
// count, a block entry without a name or with a name given before) are
// listed in `not_given`.
struct EvalArguments {
  std::vector<std::string> args;
  std::vector<std::string> not_given;  // "variable 9=0x1p+0 (past the module's variables)"
};
EvalArguments eval_arguments(const Case& inputs, std::size_t variables, const std::vector<std::string>& names);

// The arguments as shell words, with what cannot be given in a comment
// after them: what follows `vorsa eval FILE` on a replay line.
std::string eval_arguments_text(const EvalArguments& arguments);

// A replay line a shell runs as it is: "vorsa eval 'FILE' ARGUMENTS".
std::string replay_command(const std::string& module, const EvalArguments& arguments);

}  // namespace vorsa::compare
