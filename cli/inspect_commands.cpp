// vorsa inspect: what a module declares. vorsa eval: what its callbacks
// compute at one point.
#include <iostream>
#include <memory>

#include "cli_common.h"
#include "declaration.h"
#include "probe.h"
#include "roles.h"

namespace vorsa::cli {

namespace {

struct InspectOptions {
  std::string module;
  bool json = false;
  std::string timeout;
};

// Parameters, variables and the mode are kept as given on the command line; run_eval() parses them
// before a child is started.
struct EvalOptions {
  std::string module;
  std::vector<std::string> params;
  std::string params_file;
  std::vector<std::string> vars;
  std::string mode = "0";
  bool json = false;
  bool bits = false;
  bool allow_missing = false;
  std::string timeout;
};

// Runs in the child, where run_contained() has pointed std::cout at a buffer. Plain std::cout is
// therefore enough here, and the parent does the checked write to stdout.
int inspect_here(const InspectOptions& o) {
  const auto module = host::Module::open(o.module);
  const auto description = declaration::describe_module(module);
  if (o.json)
    std::cout << json_text(declaration::to_json(description));
  else
    std::cout << declaration::format_description(description, o.module);
  return exit_ok;
}

// The point's variables and mode, read before the module runs; a variable
// given by its role is found once the module is loaded.
struct GivenPoint {
  std::vector<GivenVariable> variables;
  std::int32_t mode = 0;
};

int eval_here(const EvalOptions& o, const ParameterSources& sources, const GivenPoint& given) {
  const auto module = host::Module::open(o.module);
  const auto declared = module.declare();
  // The declaration comes first because everything after it depends on it: the names decide which
  // parameters to gather, and the roles decide which slot a variable means.
  const auto names = host::requested_parameter_names(declared);
  declaration::EvalPoint point;
  // With --allow-missing every requested name is passed as `unread`; without it, only the names
  // that host::unread_parameters() picks from the declaration.
  point.parameters = gather_parameters(sources, names,
                                       {.allowed = o.allow_missing,
                                        .unread = o.allow_missing ? names : host::unread_parameters(declared, names)});
  const auto roles = tank::variable_roles(declared);
  // A role can be turned into an index only now: in --var level=2, the slot that `level` stands
  // for comes from this module's declaration.
  point.variables =
      resolve_variables(given.variables, [&](std::string_view role) { return tank::variable_of_role(roles, role); });
  point.mode = given.mode;
  const auto evaluation = declaration::evaluate_module(module, point);
  if (o.json)
    std::cout << json_text(declaration::to_json(evaluation, o.bits));
  else
    std::cout << declaration::format_evaluation(evaluation, o.module, o.bits);
  // The results are printed before this, so a failed assertion still shows all values and only
  // turns the status into 1.
  return evaluation.assertion_failed ? exit_findings : exit_ok;
}

// A declaration the model cannot describe is bad input, as in this process.
int as_usage(const std::function<int()>& body) {
  // run_contained() catches UsageError, LoadError and OutputError in the child, but not
  // DeclarationError. Converted here, it prints "error: ..." and gives status 2; unconverted, it
  // would leave the contained body as an exception.
  try {
    return body();
  } catch (const declaration::DeclarationError& e) {
    throw UsageError(e.what());
  }
}

int run_inspect(const InspectOptions& o) {
  // Capturing by reference is enough, since run_contained() returns only when the contained run is
  // over. The conversion has to wrap the body inside the child, where the exception is thrown.
  return run_contained(o.module, o.timeout, [&] { return as_usage([&] { return inspect_here(o); }); });
}

int run_eval(const EvalOptions& o) {
  // Parameter sources, variables and mode are read in the parent, so a malformed one is reported
  // without loading the module. Matching them with the module's names and roles is left to
  // eval_here().
  const auto sources = read_parameter_sources(o.params, o.params_file);
  // The bounds passed to parse_integer() are those of int32_t, so the cast loses nothing: -1 is a
  // valid mode, 2147483648 lies outside.
  const GivenPoint given{parse_variables(o.vars),
                         static_cast<std::int32_t>(parse_integer(o.mode, "--mode", INT32_MIN, INT32_MAX))};
  return run_contained(o.module, o.timeout, [&] { return as_usage([&] { return eval_here(o, sources, given); }); });
}

}  // namespace

std::vector<Command> add_inspect_commands(CLI::App& app) {
  // The order of this list is the order in which the short usage names the commands: inspect, then
  // eval.
  std::vector<Command> commands;

  // Each command has its own options object, owned jointly with its run lambda, because CLI11
  // fills it only after this function has returned.
  auto inspect_options = std::make_shared<InspectOptions>();
  auto* inspect = app.add_subcommand("inspect",
                                     "Describe what a module declares: equations, slots and their roles, "
                                     "group slots, the assertion, zero crossings, parameter names");
  add_module_operand(inspect, inspect_options->module);
  inspect->add_flag("--json", inspect_options->json, "print the description as JSON");
  add_timeout_option(inspect, inspect_options->timeout);
  commands.push_back({inspect,
                      [inspect_options] { return run_inspect(*inspect_options); },
                      {"vorsa inspect dolvy_module.so", "vorsa inspect --json dolvy_module.so"}});

  auto eval_options = std::make_shared<EvalOptions>();
  auto* eval = app.add_subcommand("eval",
                                  "Set up a parameter block and evaluate every registered callback at one point; "
                                  "exit 1 when the assertion check writes 0");
  add_module_operand(eval, eval_options->module);
  add_parameter_options(eval, eval_options->params, eval_options->params_file);
  // The texts are collected in command-line order and not checked here; parse_variables() reads
  // them when the command runs.
  eval->add_option("--var", eval_options->vars,
                   "a variable by index or role, I=VALUE or ROLE=VALUE: 4=1, level=1 (repeatable; others +0)")
      ->type_name("I=VALUE");
  eval->add_option("--mode", eval_options->mode, "element 0 of the integer vector, an integer (default 0)")
      ->type_name("N");
  eval->add_flag("--json", eval_options->json, "print the results as JSON");
  eval->add_flag("--bits", eval_options->bits, "add the hex bit pattern of every double");
  // The flag changes two things in eval_here(): whether missing parameters are allowed, and which
  // names are passed as unread.
  add_allow_missing_flag(eval, eval_options->allow_missing);
  add_timeout_option(eval, eval_options->timeout);
  commands.push_back(
      {eval,
       [eval_options] { return run_eval(*eval_options); },
       {"vorsa eval dolvy_module.so --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 --var level=2 --var flow=0.05",
        "vorsa eval dolvy_module.so --param Sodtok=0.01 --param g=9.81 --allow-missing --var 4=2 --json"}});

  return commands;
}

}  // namespace vorsa::cli
