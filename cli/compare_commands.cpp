// vorsa compare: the command line of the comparison engine in compare.h.
#include <iostream>

#include "cli_common.h"
#include "compare.h"
#include "contain.h"
#include "output_file.h"
#include "seed.h"

namespace vorsa::cli {

namespace {

// The parser fills these fields, and the numbers stay text until run_compare() parses them. The
// initial text of `cases` is also the default that the help shows.
struct CompareOptions {
  std::vector<std::string> modules;
  std::optional<std::string> seed;
  std::string cases = std::to_string(compare::default_cases);
  std::string timeout;  // seconds per phase; empty: the engine's default
  bool json = false;
  bool any_nan = false;
  bool no_progress = false;
};

int run_compare(const CompareOptions& o) {
  // The parser already asks for exactly two operands; this check keeps the indexing of modules[0]
  // and modules[1] below valid for a caller that fills the struct another way.
  if (o.modules.size() != 2) throw UsageError("give two module files (vorsa compare A.so B.so)");
  compare::Options options;
  // The optional keeps "not given" apart from an explicit --seed 0: the first draws a random seed,
  // the second uses 0.
  options.seed = o.seed ? parse_unsigned(*o.seed, "--seed", UINT64_MAX) : random_seed();
  options.cases = parse_unsigned(o.cases, "--cases", 100'000'000);
  options.any_nan = o.any_nan;
  // When empty, options.time_limit is left untouched, so the engine's own default holds.
  if (!o.timeout.empty()) {
    try {
      options.time_limit = contain::parse_time_limit(o.timeout);
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--timeout: ") + e.what());
    }
  }
  // The callback below holds a reference to this object, so it must live until compare_modules()
  // has returned.
  Progress progress({"compare", "cases"}, !o.no_progress);
  options.progress = [&progress](double done, double total) { progress.update(done, total); };
  compare::Report report;
  try {
    report = compare::compare_modules(o.modules[0], o.modules[1], options);
  } catch (const compare::SideFailure& e) {
    progress.finish();
    // A side that fails through no fault of the module becomes a UsageError, which run() in
    // main.cpp turns into status 2. A module's own fault is reported here and gives status 3.
    if (!e.module_fault) throw UsageError(std::string("cannot compare: ") + e.what());
    std::cerr << "error: cannot compare: " << e.what() << "\n";
    return exit_module;
  }
  progress.finish();
  write_stdout(o.json ? json_text(compare::report_json(report))
                      : compare::format_report(report, o.modules[0], o.modules[1]));
  // A difference is a result, not an error: the full report is on stdout by now, and only the
  // status, 1, tells it from a match.
  return report.same() ? exit_ok : exit_findings;
}

}  // namespace

std::vector<Command> add_compare_commands(CLI::App& app) {
  // Parsing and running both happen after this function has returned, so the options live on the
  // heap and the lambda in the Command shares their ownership.
  auto options = std::make_shared<CompareOptions>();
  auto* cmd = app.add_subcommand("compare",
                                 "Compare two module files: the declaration, every callback's values bit for bit, "
                                 "and the setup's behaviour");
  cmd->footer(
      "Each module runs in contained child processes of its own.\n"
      "Exit status: 0 the two are the same module, 1 they differ, 2 either cannot be compared (bad input), 3 "
      "either crashed, hung or ended its process.");
  cmd->add_option("MODULES", options->modules, "the two module files (.so)")->expected(2)->required();
  cmd->add_option("--seed", options->seed, "seed of the random cases (printed on every run)")->type_name("N");
  cmd->add_option("--cases", options->cases, "random cases per callback, 0 to 100000000")
      ->type_name("N")
      ->capture_default_str();
  cmd->add_option("--timeout", options->timeout,
                  "time limit in seconds of each call into the module in each phase of each side (default 20 s, and 1 "
                  "s more per 10000 cases)")
      ->type_name("SECONDS");
  // Adds --memory-limit and --run-timeout only. --timeout is registered by hand above because its
  // default here differs from the one add_timeout_option() describes.
  add_memory_limit_option(cmd);
  cmd->add_flag("--any-nan", options->any_nan,
                "any NaN equals any NaN in double outputs (payloads and signs not compared)");
  cmd->add_flag("--json", options->json, "print the report as JSON");
  add_progress_flag(cmd, options->no_progress);
  return {Command{cmd,
                  [options] { return run_compare(*options); },
                  {"vorsa compare deployed/dolvy_module.so dolvy_module.so",
                   "vorsa compare --any-nan --seed 7 --json deployed/dolvy_module.so dolvy_module.so"}}};
}

}  // namespace vorsa::cli
