// What can go wrong in any run of the tools, one list for every face: the
// command line maps each kind to its exit status (cli/exit_status.h), the
// Python package to an exception class (python/vorsa/_errors.py), the FMU
// to an FMI status (fmu/tank_fmu.h). docs/errors.md is the table of all
// three.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace vorsa::errors {

enum class Kind {
  bad_input,     // an argument, parameter, file or declaration the tool refuses
  module,        // the module crashed, hung, ended or stopped its process, or broke the result pipe: with its phase
  tool,          // the tool's own trouble: a file it cannot write, no temporary directory, a bug
  failure,       // Newton's method did not converge, or the integration failed
  assertion,     // the module's assertion refused its parameters
  check_failed,  // a conformance check failed, crashed or timed out
  difference,    // two builds of a module differ
  interrupted,   // a signal (Ctrl-C, SIGTERM, SIGHUP) stopped the run
  time_limit,    // a run in this process went past the time limit its caller gave
};

struct KindName {
  Kind kind;
  std::string_view name;  // as the Python package and sweep tables name it
};

// Each kind's name, in the order of Kind.
inline constexpr std::array<KindName, 9> kind_names{{
    {Kind::bad_input, "bad_input"},
    {Kind::module, "module"},
    {Kind::tool, "tool"},
    {Kind::failure, "failure"},
    {Kind::assertion, "assertion"},
    {Kind::check_failed, "check_failed"},
    {Kind::difference, "difference"},
    {Kind::interrupted, "interrupted"},
    {Kind::time_limit, "time_limit"},
}};

constexpr std::string_view name(Kind kind) { return kind_names[static_cast<std::size_t>(kind)].name; }

// The table of one face: a value per kind, looked up by kind.
template <class T, std::size_t N>
constexpr T lookup(const std::array<std::pair<Kind, T>, N>& table, Kind kind) {
  for (const auto& [k, value] : table)
    if (k == kind) return value;
  return table[0].second;
}

}  // namespace vorsa::errors
