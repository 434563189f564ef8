// How vorsa reads what the user gives it: numbers, assignments, JSON files and
// parameter sets, with the messages of every refusal. No command-line
// library here: the commands and the Python package read input alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host.h"

namespace vorsa::inputs {

// Bad input of any kind: printed as "error: <what>" with exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a double exactly: decimal, hex-float (0x1.8p+1), inf, -inf, nan and
// -0.0. The whole text must be the number. A number that overflows to
// infinity or underflows to zero is refused, with a hint to write inf or 0 if
// that is meant (a result that rounds to a subnormal is kept). `what` names
// it in the error.
double parse_double(std::string_view text, std::string_view what = "number");

// Reads a whole number strictly: decimal digits only, with a '-' where `min`
// is negative; no sign '+', no base prefix, no spaces, not empty, and no
// leading zero (so that "017" is never read as octal 15 or as 17: "0" alone
// is the only number starting with 0). Refuses a value outside [min, max].
// `what` names it in the error ("--mode").
std::int64_t parse_integer(std::string_view text, std::string_view what, std::int64_t min, std::int64_t max);
// Refuses `value` outside [min, max] as parse_integer refuses it.
void require_in_range(std::int64_t value, std::string_view what, std::int64_t min, std::int64_t max);
std::uint64_t parse_unsigned(std::string_view text, std::string_view what, std::uint64_t max);

// Limits of every JSON file vorsa reads (--params, --expect).
inline constexpr std::size_t max_json_file_bytes = 16u << 20;
inline constexpr int max_json_depth = 64;

// Reads a JSON file strictly: a regular file of at most max_json_file_bytes,
// exactly one JSON value with nothing but white space after it, nested at
// most max_json_depth deep. -0 keeps its sign; a decimal number that
// overflows or underflows is refused as parse_double refuses it. `what` names
// the file in errors ("parameter file"). Throws UsageError.
nlohmann::json read_json_file(const std::string& path, std::string_view what);

// NAME=VALUE, VALUE as parse_double reads it.
std::pair<std::string, double> parse_assignment(std::string_view text);

// I=VALUE with I a non-negative integer index.
std::pair<std::size_t, double> parse_indexed(std::string_view text);

// Every I=VALUE of `texts`, in order; an index given twice is refused,
// naming it ("variable 4 is given twice: 4=1 and 4=2").
std::vector<std::pair<std::size_t, double>> parse_indexed_once(const std::vector<std::string>& texts);

// A variable named by its index ("4") or by its role among a tank's
// variables ("level", tank/roles.h), as given: `text` is how the message
// that refuses it shows it ("level=1" on the command line).
struct VariableKey {
  std::optional<std::size_t> index;  // given by its index
  std::string role;                  // else by this role
  std::string text;
};

// "4" (digits, read as parse_indexed reads the index) or a role's name.
VariableKey parse_variable_key(std::string_view key);

// I=VALUE or ROLE=VALUE: --var 4=1 and --var level=1.
struct GivenVariable {
  VariableKey key;
  double value = 0.0;
};
std::vector<GivenVariable> parse_variables(const std::vector<std::string>& texts);

// The index of each key, a role's from `index_of_role` (which throws
// UsageError for a role there is not); a variable given twice, by its
// index, by its role or both, is refused naming both ("variable 4 is given
// twice: level=1 and 4=2").
std::vector<std::size_t> resolve_variables(const std::vector<VariableKey>& keys,
                                           const std::function<std::size_t(std::string_view)>& index_of_role);
std::vector<std::pair<std::size_t, double>> resolve_variables(
    const std::vector<GivenVariable>& given, const std::function<std::size_t(std::string_view)>& index_of_role);

// Where a parameter set comes from: --params FILE.json (an object of names
// to numbers or number strings as parse_double reads them) and --param
// NAME=VALUE options, read and parsed already. A name is given once: twice
// among the assignments, or in the file and among them, is refused.
struct ParameterSources {
  std::string file;                                    // as given, for messages; empty: none
  std::vector<std::pair<std::string, double>> values;  // the file's, in its order, then the assignments'
};

// Reads the file and parses every value now: in the tool's own process,
// before any module runs, so that what a module does (change directory,
// replace files, change the floating-point state) cannot change what the
// user named or how its numbers read.
ParameterSources read_parameter_sources(const std::vector<std::string>& assignments, const std::string& file);

// Whether names the module asks for may go ungiven (then +0.0).
struct MissingParameters {
  bool allowed = false;
  std::vector<std::string> unread;  // no equation reads them: they may go ungiven (host::unread_parameters)
};

// The parameter set of `sources`. Every name must be one of `known` and,
// unless `missing.allowed`, every one of `known` but `missing.unread` must be
// given (parameter_names.h: the errors name every unknown or missing one).
host::ParameterSet gather_parameters(const ParameterSources& sources, const std::vector<std::string>& known,
                                     const MissingParameters& missing = {});

// The same, reading `file` (empty: none) first. Only where no module has run
// in this process yet.
host::ParameterSet gather_parameters(const std::vector<std::string>& assignments, const std::string& file,
                                     const std::vector<std::string>& known, const MissingParameters& missing = {});

}  // namespace vorsa::inputs
