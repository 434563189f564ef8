// vorsa solve and vorsa simulate: the command-line side of the tank model in
// this folder's library (tank.h, newton.h, integrate.h, row_output.h, tank_runs.h).
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli_common.h"
#include "contain.h"
#include "declaration.h"
#include "integrate.h"
#include "newton.h"
#include "output_file.h"
#include "physical.h"
#include "probe.h"
#include "roles.h"
#include "row_output.h"
#include "rules.h"
#include "tank.h"
#include "tank_runs.h"

namespace vorsa::cli {

namespace {

using nlohmann::json;

// What both subcommands share: the module, its parameters, the tank.
struct TankOptions {
  std::string module;
  std::vector<std::string> params;
  std::string params_file;
  std::string timeout;
  bool json = false;
  // Passed to gather_parameters as .allowed, and in load_tank it also widens the .unread list to
  // all the requested names.
  bool allow_missing = false;
};

// CLI11 keeps references to these fields and writes them when the command line is parsed, after
// this function has returned. `o` must therefore stay at its address until then;
// add_simulate_commands holds it in a shared_ptr for that.
void add_tank_options(CLI::App* app, TankOptions& o) {
  add_module_operand(app, o.module);
  add_parameter_options(app, o.params, o.params_file);
  app->add_flag("--json", o.json, "print JSON");
  add_allow_missing_flag(app, o.allow_missing);
  add_timeout_option(app, o.timeout);
}

// The assertion refused the parameters: the module's message, identifier and
// location on stderr (and as JSON on stdout), exit status 1.
int report_assertion(const tank::AssertionFailure& f, bool as_json) {
  // The identifier, location and zeros go only into the JSON as separate members; stderr gets one
  // sentence in both modes, so a script reading stdout still leaves the reason visible on the
  // terminal.
  if (as_json)
    std::cout << json_text(json{{"assertion",
                                 {{"holds", false},
                                  {"message", f.message},
                                  {"identifier", f.identifier},
                                  {"location", f.location},
                                  {"zeros", declaration::zeros_json(f.zeros)}}}});
  std::cerr << "error: " << tank::assertion_sentence(f) << "\n";
  return exit_findings;
}

// The module, its declaration and parameters, and the tank they make, in the
// contained child. The parameter sources were read by the parent.
struct TankInChild {
  // The module and the tank are held by pointer, so the struct can start empty and be filled step
  // by step, and moving it out of load_tank leaves both objects at their addresses. Members are
  // destroyed in reverse order: the tank goes first, the module last.
  std::unique_ptr<host::Module> module;
  host::Declaration declaration;
  host::ParameterSet parameters;
  std::unique_ptr<tank::Tank> tank;
};

// Each step needs the one before: the open module gives the declaration, the declaration gives the
// names to ask for, the names select the parameters, and the tank is made from declaration and
// parameters. The callers run this under as_command, which turns a ModelError or AssertionFailed
// thrown here into the command's exit.
TankInChild load_tank(const TankOptions& o, const ParameterSources& sources) {
  TankInChild t;
  t.module = std::make_unique<host::Module>(host::Module::open(o.module));
  t.declaration = t.module->declare();
  const auto names = host::requested_parameter_names(t.declaration);
  // With allow_missing every requested name is passed as unread; without it, only those names that
  // unread_parameters picks out.
  t.parameters = gather_parameters(sources, names,
                                   {.allowed = o.allow_missing,
                                    .unread = o.allow_missing ? names : host::unread_parameters(t.declaration, names)});
  t.tank = std::make_unique<tank::Tank>(tank::open_tank(t.declaration, t.parameters, o.module));
  return t;
}

// For sentences meant for a person, which need some noun. The JSON forms print layout.component as
// it is, so there an unnamed component is an empty string.
std::string component_of(const tank::Tank& tank) {
  return tank.layout().component.empty() ? std::string("the component") : tank.layout().component;
}

// The tank's bad input is the command's: exit status 2; the module's
// assertion refusing its parameters is reported with exit status 1.
int as_command(const std::function<int()>& body, bool as_json) {
  // A refused assertion becomes a return value, while a model error becomes another exception,
  // UsageError. Exceptions of other types, OutputError for one, pass through as they are.
  try {
    return body();
  } catch (const tank::AssertionFailed& e) {
    return report_assertion(e.failure, as_json);
  } catch (const tank::ModelError& e) {
    throw UsageError(e.what());
  }
}

// ---- solve ----------------------------------------------------------------

struct SolveOptions : TankOptions {
  std::vector<std::string> vars;
  // The option's IsMember check admits only "flow" and "level", which is why solve_here compares
  // with "flow" alone and takes anything else as level.
  std::string unknown = "flow";
};

// The unit of variable `index` of the tank, by its role.
std::string unit_of(const tank::Tank& tank, std::size_t index) {
  // A variable without a role yields an empty unit, not an error. The role table is built anew on
  // each call, which is cheap enough for printing but is not meant for a loop over rows.
  const auto roles = tank::variable_roles(tank.layout());
  const auto* r = tank::role_of(roles, index);
  return r ? r->unit : "";
}

void print_solution_json(const tank::Tank& tank, const tank::Solution& s) {
  const auto& layout = tank.layout();
  const auto& r = s.result;
  // Inside the loop `s` is one trace entry and hides the solution `s`; in the object built below,
  // `s` is the solution again.
  json trace = json::array();
  for (const auto& s : r.trace)
    trace.push_back({{"iteration", s.iteration}, {"value", s.value}, {"residual", s.residual}});
  json out{{"component", layout.component},
           {"unknown", tank::unknown_name(s.unknown)},
           {"variable", tank::unknown_variable(tank, s.unknown)},
           {"unit", unit_of(tank, tank::unknown_variable(tank, s.unknown))},
           {"known",
            {{"name", tank::known_name(s.unknown)},
             {"variable", tank::known_variable(tank, s.unknown)},
             {"unit", unit_of(tank, tank::known_variable(tank, s.unknown))},
             {"value", s.known}}},
           {"guess", s.guess},
           {"converged", r.converged},
           {"value", r.value},
           {"value_text", format_double(r.value)},
           {"residual", r.residual},
           {"residual_bound", r.bound},
           {"terms", r.terms},
           {"iterations", r.iterations},
           {"message", r.message},
           {"trace", trace}};
  std::cout << json_text(out);
}

// Prints the whole trace whether or not Newton's method converged. The unknown's name heads the
// value column and names the result line, so the table and the result can be matched by eye.
void print_solution_text(const tank::Tank& tank, const tank::Solution& s) {
  const auto& r = s.result;
  const char* unknown_name = tank::unknown_name(s.unknown);
  const auto unknown = tank::unknown_variable(tank, s.unknown), known = tank::known_variable(tank, s.unknown);
  std::cout
      << fmt::format("{}: equation 0 solved for the {} (variable {}, in {}) with the {} (variable {}, in {}) = {}\n",
                     component_of(tank), unknown_name, unknown, unit_of(tank, unknown), tank::known_name(s.unknown),
                     known, unit_of(tank, known), format_double(s.known));
  std::cout << fmt::format("{:>9}  {:<24}  {}\n", "iteration", unknown_name, "residual");
  for (const auto& s : r.trace)
    std::cout << fmt::format("{:>9}  {:<24}  {}\n", s.iteration, format_double(s.value), format_double(s.residual));
  std::cout << fmt::format("{} after {}: {}\n", r.converged ? "converged" : "not converged",
                           format::counted(r.iterations, "iteration"), r.message);
  std::cout << fmt::format("{} = {}\nresidual = {} (accepted within {})\n", unknown_name, format_double(r.value),
                           format_double(r.residual), format_double(r.bound));
}

// Works in three stages: map the given variables to indices, split them into the known value and
// an optional start, then solve and print. `tank` is a reference into `loaded`, which must live as
// long as the results are being printed.
int solve_here(const SolveOptions& o, const ParameterSources& sources, const std::vector<GivenVariable>& given) {
  const auto loaded = load_tank(o, sources);
  const auto& tank = *loaded.tank;
  const auto& layout = tank.layout();
  const auto roles = tank::variable_roles(layout);
  std::map<std::size_t, double> vars;
  for (const auto& [index, value] :
       resolve_variables(given, [&](std::string_view role) { return tank::variable_of_role(roles, role); })) {
    // Indices count from zero: with 3 variables, 2 is the last one accepted and 3 is refused. A
    // role has already been turned into its index by the lookup passed to resolve_variables, so
    // this one test covers both spellings.
    if (index >= layout.variables)
      throw UsageError(fmt::format("variable {} does not exist: {} has variables 0 to {}", index, component_of(tank),
                                   layout.variables - 1));
    // Should the same index come twice, the later value replaces the earlier one.
    vars[index] = value;
  }
  tank::SolveRequest request;
  request.unknown = o.unknown == "flow" ? tank::Unknown::flow : tank::Unknown::level;
  const auto known_index = tank::known_variable(tank, request.unknown);
  // The test has to come before vars[known_index] is read, since operator[] on a map would insert
  // a missing entry as 0.0 and the solve would run with a value nobody gave. Example: with --for
  // level the known is the flow, so --var flow=0.05 satisfies this and --var level=2 alone does
  // not.
  if (!vars.contains(known_index))
    throw UsageError(fmt::format("give the {} (variable {} of {}): --var {}=VALUE", tank::known_name(request.unknown),
                                 known_index, component_of(tank), known_index));
  request.known = vars[known_index];
  // A value given for the unknown is not a contradiction but the starting point of the iteration.
  // Without one, request.start keeps its default and the choice is left to solve_tank.
  if (const auto start = vars.find(tank::unknown_variable(tank, request.unknown)); start != vars.end())
    request.start = start->second;

  const auto solution = tank::solve_tank(loaded.declaration, loaded.parameters, tank, request);
  // Printed before convergence is tested, so that a failed solve still shows its iterations and
  // last residual; the error line and exit status follow.
  if (o.json)
    print_solution_json(tank, solution);
  else
    print_solution_text(tank, solution);
  const auto& r = solution.result;
  if (!r.converged) {
    std::cerr << "error: " << tank::not_converged(r, request.unknown) << "\n";
    return exit_findings;
  }
  return exit_ok;
}

// ---- simulate -------------------------------------------------------------

struct SimulateOptions : TankOptions {
  // Kept as text so that an empty string can mean "not given" and so that parse_double can name
  // the bad quantity in its message. level0 and stop_time are required options, so only the other
  // two are tested for emptiness.
  std::string level0, stop_time, output_interval, rtol;
  std::vector<std::string> inflows;
  // Empty for output_file means the rows go into the report on stdout, "-" means the rows
  // themselves are stdout, and anything else is a file path. An empty plot means no plot.
  std::string output_file, plot;
  bool no_progress = false;
};

// The simulate options as the integrator takes them.
tank::SimulationOptions simulation_options(const SimulateOptions& o) {
  // Starts from the defaults of tank::SimulationOptions and overwrites only what was given, so an
  // omitted interval or tolerance keeps the library's value.
  tank::SimulationOptions options;
  options.level0 = parse_double(o.level0, "initial level");
  options.stop_time = parse_double(o.stop_time, "stop time");
  if (!o.output_interval.empty()) {
    options.output_interval = parse_double(o.output_interval, "output interval");
    // This runs in the parent, outside as_command, so the library's ModelError has to be turned
    // into a UsageError on the spot.
    try {
      tank::require_output_interval(options.output_interval);
    } catch (const tank::ModelError& e) {
      throw UsageError(e.what());
    }
  }
  if (!o.rtol.empty()) options.relative_tolerance = parse_double(o.rtol, "relative tolerance");
  // Order matters: the k-th --inflow belongs to the k-th entry of layout.inflows, and nothing
  // later reorders them.
  for (const auto& q : o.inflows) options.inflows.push_back(parse_double(q, "inflow"));
  return options;
}

// The plot of the reduced rows, labelled with the parameters and inflows.
void write_plot_file(const SimulateOptions& o, const TankInChild& loaded, const std::vector<double>& inflows,
                     double level0, const output::PlotReducer& reduced, OutputFile& plot_file) {
  const auto& tank = *loaded.tank;
  const auto& layout = tank.layout();
  std::string params, in;
  // The result of find is dereferenced directly, so this relies on tank_parameters returning only
  // names that loaded.parameters holds.
  for (const auto& name : tank::tank_parameters(loaded.declaration, loaded.parameters, tank))
    params += fmt::format("{}{} = {}", params.empty() ? "" : ", ", name, format_double(*loaded.parameters.find(name)));
  // For layout.inflows {2, 3} and inflows {0.05, 0.01} the text becomes "inflow x2 = 0.05 m³/s,
  // inflow x3 = 0.01 m³/s". Both lists must have the same length, which simulate_here ensures.
  for (std::size_t k = 0; k < inflows.size(); ++k)
    in += fmt::format("{}inflow x{} = {} m³/s", k ? ", " : "", layout.inflows[k], format_double(inflows[k]));
  const output::PlotLabels labels{fmt::format("{}: {}", component_of(tank), params),
                                  fmt::format("initial level {} m, {}", format_double(level0),
                                              in.empty() ? "no inflow" : in)};
  // The flush belongs inside the try: a stream may hold data back until then, and an error raised
  // at that point should name the plot file as well.
  try {
    output::write_plot(plot_file.stream(), reduced, labels, output::plot_format(o.plot));
    plot_file.flush();
  } catch (const std::runtime_error& e) {
    throw OutputError(fmt::format("cannot write the plot '{}': {}", o.plot, e.what()));
  }
}

// The JSON form of a run: one object whose "samples" (each row as [time,
// level, flow]) come first, written as the rows come, so that none is held,
// and the summary's members after them once the run has ended. Everything is
// laid out as json_text lays it out.
class SimulationJson {
 public:
  // Only a reference is kept, so the stream must outlive this object. The calls go in one order:
  // any number of row(), then finish() once; until finish() the text is not complete JSON.
  explicit SimulationJson(std::ostream& out) : out_(out) {}
  void row(const tank::Sample& s) {
    // Each row writes what separates it from the one before, not what follows it, because no row
    // knows whether it is the last. The first opens the object and the array; later ones begin
    // with ",\n".
    out_ << (rows_++ == 0 ? "{\n  \"samples\": [\n" : ",\n") << "    [\n      " << number(s.time) << ",\n      "
         << number(s.level) << ",\n      " << number(s.flow) << "\n    ]";
  }
  // Ends the object with the members of `summary`.
  void finish(const json& summary) {
    // With no rows the opening was never written, so it is written here together with an empty
    // array. Otherwise only the array is closed, and the object stays open for the summary.
    out_ << (rows_ == 0 ? "{\n  \"samples\": []" : "\n  ]");
    const std::string rest = json_text(summary);  // "{\n  ...\n}\n"
    // substr(2) drops the summary's own "{\n", so its members continue the object already open and
    // its final "}\n" closes it. An empty summary has no members to join, so the brace is written
    // directly and no comma is left dangling.
    out_ << (summary.empty() ? std::string("\n}\n") : ",\n" + rest.substr(2));
  }

 private:
  static std::string number(double v) { return json_double(v).dump(); }
  std::ostream& out_;
  std::size_t rows_ = 0;
};

// The summary of a run as JSON; the rows are in "samples" when they are not
// in a file (see SimulationJson).
json simulation_summary_json(const SimulateOptions& o, const tank::Tank& tank, const std::vector<double>& inflows,
                             const tank::SimulationOptions& options, const tank::SimulationResult& r) {
  const auto& layout = tank.layout();
  const auto& last = r.last;
  json in = json::array();
  for (std::size_t k = 0; k < inflows.size(); ++k)
    in.push_back({{"variable", layout.inflows[k]}, {"value", inflows[k]}});
  json out{{"component", layout.component},
           {"level_variable", layout.level},
           {"flow_variable", layout.flow},
           {"inflows", in},
           {"coefficient", tank.coefficient()},
           {"stop_reason", tank::stop_reason_name(r.reason)},
           {"end_time", r.end_time},
           {"final", {{"time", last.time}, {"level", last.level}, {"flow", last.flow}}},
           {"rows", r.rows},
           {"output_interval", r.output_interval},
           {"scales", {{"level", r.level_scale}, {"flow", r.flow_scale}}},
           {"tolerances",
            {{"relative", options.relative_tolerance}, {"level", r.level_tolerance}, {"flow", r.flow_tolerance}}},
           {"statistics",
            {{"steps", r.steps},
             {"residual_evaluations", r.residual_evaluations},
             {"jacobian_evaluations", r.jacobian_evaluations},
             {"nonlinear_iterations", r.nonlinear_iterations}}}};
  // These members depend on the run: "message" exists only after a failure and "root_precision"
  // only when the tank ran empty. A reader should look at "stop_reason" first and not expect the
  // keys to be present.
  if (!o.output_file.empty() && o.output_file != "-") out["output_file"] = o.output_file;
  if (!o.plot.empty()) out["plot"] = o.plot;
  if (r.reason == tank::StopReason::failure) out["message"] = r.message;
  if (r.reason == tank::StopReason::empty) out["root_precision"] = r.root_precision;
  if (!r.note.empty()) out["note"] = r.note;
  return out;
}

// Called only without --json and when the rows did not go to stdout. `kept` is filled only if
// there is no output file, which is the same test that chooses the table below.
void print_simulation_text(const SimulateOptions& o, const tank::Tank& tank, const std::vector<double>& inflows,
                           const tank::SimulationResult& r, const std::vector<tank::Sample>& kept) {
  const auto& layout = tank.layout();
  const auto& last = r.last;
  std::string in;
  for (std::size_t k = 0; k < inflows.size(); ++k)
    in += fmt::format("{}variable {} = {}", k ? ", " : "", layout.inflows[k], format_double(inflows[k]));
  // Only a count of one takes the singular, so a tank without inflows reads "inflows none".
  std::cout << fmt::format("{}: level variable {}, flow variable {}, inflow{} {}\n", component_of(tank), layout.level,
                           layout.flow, inflows.size() == 1 ? "" : "s", in.empty() ? "none" : in);
  std::cout << fmt::format("equation 1: row·x = {}·dlevel/dt\n", format_double(tank.coefficient()));
  const auto& first = r.first;
  std::cout << fmt::format("initial: level {}, flow {}\n", format_double(first.level), format_double(first.flow));
  switch (r.reason) {
    case tank::StopReason::stop_time:
      std::cout << fmt::format("stopped at the stop time t = {}\n", format_double(r.end_time));
      break;
    case tank::StopReason::empty:
      std::cout << fmt::format("stopped: the tank ran empty at t = {} (to about ±{:.2g})\n", format_double(r.end_time),
                               r.root_precision);
      break;
    case tank::StopReason::failure:
      std::cout << fmt::format("stopped: the integration failed at t = {}\n", format_double(r.end_time));
      break;
  }
  if (!r.note.empty()) std::cout << fmt::format("note: {}\n", r.note);
  std::cout << fmt::format("final: level {}, flow {}\n", format_double(last.level), format_double(last.flow));
  std::cout << fmt::format("IDA: {}, {}, {}, {}\n", format::counted(r.steps, "step"),
                           format::counted(r.residual_evaluations, "residual evaluation"),
                           format::counted(r.jacobian_evaluations, "Jacobian evaluation"),
                           format::counted(r.nonlinear_iterations, "Newton iteration"));
  // With an output file `kept` is empty, so the count comes from r.rows and the table is left out.
  if (!o.output_file.empty())
    std::cout << fmt::format("wrote {} to {}\n", format::counted(r.rows, "row"), o.output_file);
  else {
    std::cout << fmt::format("{:>24}  {:>24}  {:>24}\n", "time", "level", "flow");
    // Numbers use the CSV's own formatting, so a value in this table reads the same as in a file
    // written by -o.
    for (const auto& s : kept)
      std::cout << fmt::format("{:>24}  {:>24}  {:>24}\n", output::csv_number(s.time), output::csv_number(s.level),
                               output::csv_number(s.flow));
  }
  if (!o.plot.empty()) std::cout << fmt::format("wrote the plot to {}\n", o.plot);
}

// The run itself, in the contained child: the files were opened by the
// parent, which commits them once this has written them.
int simulate_here(const SimulateOptions& o, const ParameterSources& sources, const tank::SimulationOptions& options,
                  OutputFile* csv_file, OutputFile* plot_file) {
  const auto loaded = load_tank(o, sources);
  const auto& tank = *loaded.tank;
  const auto& layout = tank.layout();
  // Must come before the copy below: `inflows` has the layout's size, and a longer list of options
  // would be copied past its end.
  tank::require_inflow_count(layout, options.inflows.size());

  // Starts at zero, so inflows that were not given are reported as 0. This full-length copy serves
  // the plot labels and the summaries; the integrator gets options.inflows itself.
  std::vector<double> inflows(layout.inflows.size(), 0.0);
  std::copy(options.inflows.begin(), options.inflows.end(), inflows.begin());

  // The rows go to the CSV (a file, or stdout) or into the JSON form as they
  // are produced; the plot keeps a reduced copy; only the text form without
  // an output file holds them all. With --json, "-" is the JSON form on
  // stdout, written as it comes.
  const bool json_stream = o.json && o.output_file == "-";
  std::optional<output::CsvWriter> csv;
  if (csv_file && !json_stream) csv.emplace(csv_file->stream());
  std::optional<SimulationJson> json_rows;
  // Three cases with --json: no output file sends the rows to std::cout, "-" sends them to the
  // opened output's stream, and a named file leaves this empty, so the rows go to the CSV and
  // stdout gets the summary alone.
  if (o.json && (o.output_file.empty() || json_stream)) json_rows.emplace(json_stream ? csv_file->stream() : std::cout);
  const double t0 = options.start_time;
  // Built in every run because the callback refers to it, but it is fed only when a plot was asked
  // for.
  output::PlotReducer reduced(t0, tank::row_interval_of(options));
  std::vector<tank::Sample> kept;
  // The one case whose memory grows with the number of rows: the text report prints its heading
  // and summary before the table, so the rows have to wait for the end of the run.
  const bool keep_rows = o.output_file.empty() && !o.json;
  const bool plotting = plot_file != nullptr;

  tank::SimulationResult r;
  try {
    // Called for each row as the integration goes on. With a start time of 0 and a stop time of
    // 100, the row at 25 reports 25 of 100, which the progress line shows as 25%.
    r = tank::simulate_tank(loaded.declaration, loaded.parameters, tank, options, [&](const tank::Sample& s) {
      contain::report_progress(s.time - t0, options.stop_time - t0);  // the simulated time, for the progress line
      if (csv) csv->row(s);
      if (json_rows) json_rows->row(s);
      if (plotting) reduced.add(s);
      if (keep_rows) kept.push_back(s);
    });
    // Inside the try, so that an error in ending the CSV is reported like one in writing a row.
    if (csv) csv->finish();
  } catch (const OutputError&) {
    throw;
  } catch (const tank::AssertionFailed&) {
    throw;
  } catch (const tank::ModelError&) {
    throw;
  } catch (const std::runtime_error& e) {
    // The handlers above let the errors that already say what happened through unchanged, and they
    // must stay ahead of this one. What is left is taken for a write error if a CSV was being
    // written; without a CSV there is no file to blame, so it goes on as it is.
    if (!csv) throw;
    throw OutputError(fmt::format("cannot write the output file '{}': {}", o.output_file, e.what()));
  }
  // The rows are pushed out before the plot and the report, so "wrote N rows" is not printed ahead
  // of them.
  if (csv_file) csv_file->flush();

  if (plotting) write_plot_file(o, loaded, inflows, options.level0, reduced, *plot_file);
  if (json_rows) {
    // Also reached when the integration failed, so the streamed object is closed and its summary
    // carries the failure message.
    json_rows->finish(simulation_summary_json(o, tank, inflows, options, r));
    // A second flush, since finish() has written the summary after the first one.
    if (json_stream) csv_file->flush();
  } else if (csv_file && csv_file->on_stdout()) {
    // The rows are on stdout already.
  } else if (o.json) {
    // Reached with --json and a named output file: the rows are in that file, and the summary has
    // no "samples".
    std::cout << json_text(simulation_summary_json(o, tank, inflows, options, r));
  } else {
    print_simulation_text(o, tank, inflows, r, kept);
  }
  // A failed integration is a finding, not an aborted command: the rows up to the failure and the
  // report have been written, and run_simulate commits the files for this status too.
  if (r.reason == tank::StopReason::failure) {
    std::cerr << "error: " << tank::integration_failure(r) << "\n";
    return exit_findings;
  }
  return exit_ok;
}

// Every input is read and checked here, before the module runs in the child.
int run_solve(const SolveOptions& o) {
  // The lambdas below capture these locals by reference, so they are valid only while
  // run_contained is running.
  const auto sources = read_parameter_sources(o.params, o.params_file);
  const auto vars = parse_variables(o.vars);
  return run_contained(o.module, o.timeout,
                       [&] { return as_command([&] { return solve_here(o, sources, vars); }, o.json); });
}

int run_simulate(const SimulateOptions& o) {
  // Numbers are parsed first, so a malformed one is refused before any file is read or opened.
  const auto options = simulation_options(o);
  const auto sources = read_parameter_sources(o.params, o.params_file);
  // A bare "-" is shown plain, and another spelling of stdout is quoted so that the user
  // recognises the path typed.
  if (names_stdout(o.plot))
    throw UsageError(fmt::format("--plot {}: stdout carries the report; give the plot a file name",
                                 o.plot == "-" ? "-" : "'" + o.plot + "'"));
  // "-" beside --json is the JSON form itself on stdout; another name of
  // stdout would be a second output there.
  check_output_paths({{"--output-file", o.output_file}, {"--plot", o.plot}}, {o.module, o.params_file},
                     o.json && o.output_file != "-" ? "--json" : "");
  if (!o.plot.empty()) {
    try {
      // Called only for its exception; the format is discarded here and worked out again from the
      // same name in write_plot_file. Checking now spares the user a full run that ends in a bad
      // suffix.
      output::plot_format(o.plot);
    } catch (const std::invalid_argument& e) {
      throw UsageError(fmt::format("--plot '{}': {}", o.plot, e.what()));
    }
  }
  // Opened before any work, so that a path that cannot be written is refused
  // at once; renamed into place only after a run that wrote them.
  std::optional<OutputFile> csv, plot;
  if (!o.output_file.empty()) csv.emplace(o.output_file);
  if (!o.plot.empty()) plot.emplace(o.plot);
  // The `false` keeps fractions, because simulated time is not a count: 12.5 of 100 shows as
  // "12.5/100 s", where whole numbers would show 12. The line is dropped for "-o -" only if both
  // streams are one terminal; with stdout piped elsewhere it is still drawn.
  Progress progress({"simulate", "s", false},
                    !o.no_progress && !(o.output_file == "-" && stdout_is_stderrs_terminal()));
  return run_contained(
      o.module, o.timeout,
      [&] {
        return as_command(
            [&] { return simulate_here(o, sources, options, csv ? &*csv : nullptr, plot ? &*plot : nullptr); }, o.json);
      },
      [&](int status) {
        // This receives the exit status of the contained run. exit_findings counts as a run that
        // wrote its files, since a failed integration leaves valid rows up to the failure.
        if (status != exit_ok && status != exit_findings) return;  // nothing written: the old files stay
        if (csv) csv->commit();
        if (plot) plot->commit();
      },
      &progress);
}

}  // namespace

std::vector<Command> add_simulate_commands(CLI::App& app) {
  std::vector<Command> commands;

  // The options are shared between the parser, which fills them through references, and the
  // action, whose lambda copies the pointer. That copy keeps them alive after this function
  // returns, until the command is run.
  auto solve_options = std::make_shared<SolveOptions>();
  auto* solve = app.add_subcommand(
      "solve",
      "Solve equation 0 of a tank for the flow given the level (or the level given the flow) by Newton's method "
      "(safeguarded, on the module's residual and derivatives); converged only when the residual is within rounding");
  add_tank_options(solve, *solve_options);
  solve
      ->add_option("--var", solve_options->vars,
                   "a variable by index or role, I=VALUE or ROLE=VALUE (repeatable): the known one, and the start "
                   "of the unknown "
                   "(default: sqrt(level·2·g·A²) from the module's residual for the flow, 0 for the level)")
      ->type_name("I=VALUE");
  solve->add_option("--for", solve_options->unknown, "the unknown: flow (default) or level")
      ->check(CLI::IsMember({"flow", "level"}));
  commands.push_back({solve,
                      [solve_options] { return run_solve(*solve_options); },
                      {"vorsa solve dolvy_module.so --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 --var level=2",
                       "vorsa solve dolvy_module.so --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 --for level "
                       "--var flow=0.05"}});

  auto sim_options = std::make_shared<SimulateOptions>();
  auto* simulate = app.add_subcommand("simulate",
                                      "Integrate a tank as a DAE (IDA) from an initial level, with constant inflows, "
                                      "until the stop time or until it "
                                      "runs empty");
  add_tank_options(simulate, *sim_options);
  simulate->add_option("--level0", sim_options->level0, "the initial level in m, a number zero or positive")
      ->type_name("LEVEL")
      ->required();
  simulate
      ->add_option("--inflow", sim_options->inflows,
                   "a constant inflow in m³/s, a number, once per inflow of the component in variable order "
                   "(default 0)")
      ->type_name("FLOW");
  simulate->add_option("--stop-time", sim_options->stop_time, "when to stop, in s, a positive number")
      ->type_name("SECONDS")
      ->required();
  simulate
      ->add_option("--output-interval", sim_options->output_interval,
                   "the time between rows in s, a positive number (default: the stop time / 100)")
      ->type_name("SECONDS");
  simulate
      ->add_option("-o,--output-file", sim_options->output_file,
                   "write the rows as CSV (time,level,flow) to this file as they come; - for stdout (with --json: "
                   "the JSON form on stdout as it comes)")
      ->type_name("FILE");
  simulate
      ->add_option("--plot", sim_options->plot,
                   "write level and flow against time to this file, as PNG for a name ending in .png, as SVG "
                   "otherwise (.svg or no suffix)")
      ->type_name("FILE");
  // The help text takes its bounds and default from the library's own constants, so it follows
  // when they change.
  simulate
      ->add_option("--rtol", sim_options->rtol,
                   fmt::format("IDA's relative tolerance, {:g} to {:g} (default {:g})", tank::min_relative_tolerance,
                               tank::max_relative_tolerance, tank::SimulationOptions{}.relative_tolerance))
      ->type_name("NUMBER");
  add_progress_flag(simulate, sim_options->no_progress);
  commands.push_back({simulate,
                      [sim_options] { return run_simulate(*sim_options); },
                      {"vorsa simulate dolvy_module.so --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 "
                       "--level0 2 --stop-time 100 -o drain.csv --plot drain.svg",
                       "vorsa simulate dolvy2_module.so --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 "
                       "--level0 0 --inflow 0.05 --inflow 0.01 --stop-time 600 --output-file -"}});

  return commands;
}

}  // namespace vorsa::cli
