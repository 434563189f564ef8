// What a module declares and what its callbacks compute, as typed values.
//
// describe_module() loads nothing itself: it runs a loaded module's entry
// point, builder and setup against the stand-in host and probes every
// registered callback (stand_in_host/probe.h) to find its role from what it
// writes, never from its address, so any module built for this host is
// described. evaluate_module() calls every callback once at a given point.
//
// The results are plain structs. The JSON forms of `vorsa inspect --json`
// (format "vorsa-inspect/2") and `vorsa eval --json` ("vorsa-eval/2") and the
// text forms of both commands are made from them at the end, by to_json()
// and format_*(); description_from_json() reads a description's form back
// where one travels between processes. The JSON fields are the
// members of Description and Evaluation below, with the same names and the
// meaning their comments give; they are kept stable (a field may be added,
// one changes meaning or goes away only with the format value).
//
// Doubles follow the convention of every vorsa JSON form (format::json_double):
// JSON numbers in the shortest form that reads back to the same double, -0.0
// included; NaN and the infinities as "nan", "inf", "-inf"; with bits, each
// double's 16-hex-digit pattern beside it. No address and no file path is
// ever written.
//
// Link vorsa_declaration and include "declaration.h".
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host.h"
#include "loader.h"
#include "roles.h"

namespace vorsa::declaration {

// Input the declaration model cannot work with, e.g. a variable index outside
// the module's variables. The message is complete and meant for the user.
class DeclarationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of the "format" field of each form; bumped only when a field
// changes meaning or goes away.
inline constexpr std::string_view inspect_format = "vorsa-inspect/2";
inline constexpr std::string_view eval_format = "vorsa-eval/2";

// What a callback's output is, read off what it writes and what that depends
// on. Serialised as the snake_case names.
enum class Role {
  none,             // writes nothing (or no callback is registered)
  unknown,          // writes something none of the roles below describes
  flag,             // one byte
  int_flag,         // one int32, 0 or 1, independent of every input
  mode_flag,        // one int32, 0 or 1, following the mode
  assertion_check,  // one int32, 0 or 1, following the variables or parameters
  empty_list,       // one int32: -1
  index_list,       // int32 variable indices ended by -1
  residual,         // one double that reads the variables
  constant,         // one double that reads no variable
  row,              // one double per variable, reading no variable
  derivatives,      // one double per entry of an index list, reading the variables
};
NLOHMANN_JSON_SERIALIZE_ENUM(Role, {
                                       {Role::none, "none"},
                                       {Role::unknown, "unknown"},
                                       {Role::flag, "flag"},
                                       {Role::int_flag, "int_flag"},
                                       {Role::mode_flag, "mode_flag"},
                                       {Role::assertion_check, "assertion_check"},
                                       {Role::empty_list, "empty_list"},
                                       {Role::index_list, "index_list"},
                                       {Role::residual, "residual"},
                                       {Role::constant, "constant"},
                                       {Role::row, "row"},
                                       {Role::derivatives, "derivatives"},
                                   })

// The inputs an output can depend on, in the order the forms list them.
enum class Input { variables, parameters, mode };
NLOHMANN_JSON_SERIALIZE_ENUM(Input, {{Input::variables, "variables"},
                                     {Input::parameters, "parameters"},
                                     {Input::mode, "mode"}})

enum class Linearity { undeclared, linear, nonlinear };
NLOHMANN_JSON_SERIALIZE_ENUM(Linearity, {{Linearity::undeclared, "undeclared"},
                                         {Linearity::linear, "linear"},
                                         {Linearity::nonlinear, "nonlinear"}})

// A source range as declared; `text` is "Vorsa.dolvy:36:15-36:27".
struct Range {
  std::string text;
  std::optional<std::string> qualified_name;  // null when the record holds none
  std::int64_t begin_line = 0, begin_column = 0, end_line = 0, end_column = 0;
};

// A non-zero entry of a coefficient row.
struct RowEntry {
  std::size_t variable = 0;
  double value = 0.0;
};

// One registered callback as described. Which of the role's fields are
// filled depends on `role`:
//   index_list, empty_list  indices (the list without its -1)
//   flag                    value: the byte, null when it depends on an input
//   int_flag                value: the int32
//   row                     length and nonzero (at zero variables, set parameters)
//   derivatives             count
struct Callback {
  int slot = 0;
  Role role = Role::none;
  std::size_t bytes = 0;  // bytes written from the start of the buffer
  std::vector<Input> depends_on;
  std::vector<std::int32_t> indices;
  std::optional<std::int32_t> value;
  std::size_t length = 0;
  std::vector<RowEntry> nonzero;
  std::size_t count = 0;
  qel_callback_fn* callback = nullptr;  // not part of any form

  bool depends_on_anything() const { return !depends_on.empty(); }
};

// Which of a Callback's role fields its role fills, as the table above says;
// every form and every reader of one keeps to it.
struct RoleFields {
  bool indices = false;  // index_list, empty_list
  bool value = false;    // flag, int_flag
  bool row = false;      // length and nonzero
  bool count = false;    // derivatives
};
RoleFields role_fields(Role role);

struct GroupCallback : Callback {
  std::optional<int> size;  // from qel_eqn_group_set_method_size; null if undeclared
};

struct Equation {
  std::size_t index = 0;
  std::optional<Range> range;
  std::optional<int> switched_linear;  // the flag as declared
  Linearity linearity = Linearity::undeclared;
  std::vector<Callback> methods;        // in registration order
  std::vector<Callback> param_methods;  // in registration order
};

struct Assertion {
  std::optional<Range> range;
  std::optional<std::string> message, identifier;
};

struct ZeroCrossingList {
  bool present = false;  // the list pointer is not null
  std::size_t count = 0;
};

struct ZeroCrossings {
  bool declared = false;
  std::vector<ZeroCrossingList> lists;  // two when declared, none otherwise
};

// The form of `inspect`.
struct Description {
  std::optional<std::string> qualified_name;
  // One past the largest index of any index list, or the length of the
  // longest coefficient row, whichever is larger.
  std::size_t variable_count = 0;
  std::vector<std::string> parameters;  // the names the setup asks for, in order
  // The tank's variables by role and unit (tank/roles.h), in variable order;
  // empty when the module is not a tank this host can run.
  std::vector<tank::VariableRole> variable_roles;
  std::vector<Equation> equations;
  std::vector<GroupCallback> group_slots;
  std::vector<Assertion> assertions;
  ZeroCrossings zero_crossings;
  bool setup = false, cleanup = false;
};

// Runs the entry point, the builder, the setup (against an empty parameter
// set, to read the names it asks for) and probes every callback. Throws
// host::LoadError when the module stores no builder.
Description describe_module(const host::Module& module);

// The same for a declaration already made by module.declare().
Description describe_declaration(const host::Declaration& declaration);

// A point to evaluate at. Variables not named are +0.0; `variables` pairs an
// index with its value, later pairs winning.
struct EvalPoint {
  host::ParameterSet parameters;
  std::vector<std::pair<std::size_t, double>> variables;
  std::int32_t mode = 0;  // element 0 of the integer vector
};

// What one callback wrote at the point. Filled by role: the four double
// roles fill `values`, the list roles `indices`, flag and the int32 roles
// `value` (empty when nothing was written), unknown `hex`.
struct Result {
  int slot = 0;
  Role role = Role::none;
  bool called = false;  // false when no callback is registered
  std::vector<double> values;
  std::vector<std::int32_t> indices;
  std::optional<std::int32_t> value;
  std::string hex;
};

struct GroupResult : Result {
  std::optional<int> size;
};

struct EquationResult {
  std::size_t index = 0;
  std::optional<std::string> range;  // the range's text
  std::vector<Result> methods, param_methods;
};

struct ParameterValue {
  std::string name;
  bool supplied = false;
  double value = 0.0;  // +0.0 when not supplied
};

struct AssertionResult {
  std::optional<bool> holds;  // null when no assertion check wrote a value
  std::optional<std::string> range, message, identifier;
  // Where it fails: the parameters whose 0 makes it fail (tank::assertion_zeros).
  std::vector<std::pair<std::string, double>> zeros;
};

// The form of `eval`.
struct Evaluation {
  std::optional<std::string> qualified_name;
  std::size_t variable_count = 0;
  std::int32_t mode = 0;
  std::vector<ParameterValue> parameters;
  std::vector<double> variables;                   // variable_count values
  std::vector<tank::VariableRole> variable_roles;  // as Description's
  std::vector<EquationResult> equations;
  std::vector<GroupResult> group_slots;
  std::vector<AssertionResult> assertions;
  bool assertion_failed = false;  // an assertion check wrote 0 (eval exits 1)
};

// Throws DeclarationError unless `index` is below `count`, the module's
// variable count: the message every evaluation gives.
void require_known_variable(std::size_t index, std::size_t count);

// Evaluates every registered callback at `point`. Throws DeclarationError
// when a variable index is not below the module's variable count.
Evaluation evaluate_module(const host::Module& module, const EvalPoint& point);

// The JSON forms. `with_bits` adds the bit pattern of every double.
nlohmann::json to_json(const Description& description);
nlohmann::json to_json(const Evaluation& evaluation, bool with_bits = false);

// The parameters whose 0 makes an assertion fail as every JSON form writes
// them: [{"name": "Sodtok", "value": 0}].
nlohmann::json zeros_json(const std::vector<std::pair<std::string, double>>& zeros);

// The description to_json(description) wrote, read back field for field:
// to_json of the result is the form it was read from (a NaN in a row reads
// back as the quiet NaN, as its form carries no bits). Throws
// DeclarationError, naming the field, for any other JSON.
Description description_from_json(const nlohmann::json& form);

// The text forms that `inspect` and `eval` print without --json. `shown_path`
// is the module path as given on the command line.
std::string format_description(const Description& description, std::string_view shown_path);
std::string format_evaluation(const Evaluation& evaluation, std::string_view shown_path, bool with_bits);

// The variables by role as both JSON forms write them:
// [{"variable": 4, "role": "level", "unit": "m"}, ...].
nlohmann::json variable_roles_json(const std::vector<tank::VariableRole>& roles);

// A double as the JSON forms write it (format::json_double).
nlohmann::json double_json(double value);

}  // namespace vorsa::declaration
