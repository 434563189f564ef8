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

// The options a message may tell the user to set, named by key: each face
// spells them its own way (set_option_spelling), so that one sentence in lib/
// reads "--allow-missing" on the command line and "allow_missing=True" in
// Python.
enum class Option {
  allow_missing,  // take the parameters not given as +0
  memory_limit,   // the contained child's memory limit
  timeout,        // the time limit of each call into the module
  run_timeout,    // the time limit of a contained run as a whole
  fmi_version,    // the FMI version of an exported FMU
  output_file,    // the file a command writes
};

// How the command line spells them, the spelling until a face sets its own.
inline constexpr std::array<std::pair<Option, std::string_view>, 6> command_line_options{{
    {Option::allow_missing, "--allow-missing"},
    {Option::memory_limit, "--memory-limit"},
    {Option::timeout, "--timeout"},
    {Option::run_timeout, "--run-timeout"},
    {Option::fmi_version, "--fmi-version"},
    {Option::output_file, "--output-file"},
}};

using OptionSpelling = std::array<std::pair<Option, std::string_view>, 6>;

namespace detail {
inline const OptionSpelling* option_spelling = &command_line_options;
}

// Called once by a face as it starts, before any message is made: its
// spelling of every option (a table that lives as long as the process).
inline void set_option_spelling(const OptionSpelling& table) { detail::option_spelling = &table; }

// `option` as the face that shows the message spells it.
inline std::string_view spelled(Option option) {
  for (const auto& [o, text] : *detail::option_spelling)
    if (o == option) return text;
  return {};
}

}  // namespace vorsa::errors
