// vorsa compare: the command line of the comparison engine in compare.h.
#include <iostream>
#include <random>

#include "cli_common.h"
#include "compare.h"

namespace vorsa::cli {

namespace {

struct CompareOptions {
  std::vector<std::string> modules;
  std::optional<std::uint64_t> seed;
  std::size_t cases = compare::default_cases;
  bool json = false;
  bool any_nan = false;
};

int run_compare(const CompareOptions& o) {
  if (o.modules.size() != 2) throw UsageError("give two module files (vorsa compare A.so B.so)");
  compare::Options options;
  options.seed = o.seed ? *o.seed : (static_cast<std::uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}();
  options.cases = o.cases;
  options.any_nan = o.any_nan;
  compare::Report report;
  try {
    report = compare::compare_modules(o.modules[0], o.modules[1], options);
  } catch (const compare::SideFailure& e) {
    throw UsageError(std::string("cannot compare: ") + e.what());
  }
  if (o.json)
    std::cout << compare::report_json(report).dump(2) << "\n";
  else
    std::cout << compare::format_report(report, o.modules[0], o.modules[1]);
  std::cout.flush();
  if (!std::cout) throw UsageError("cannot write the report to standard output");
  return report.same() ? exit_ok : exit_findings;
}

}  // namespace

std::vector<Command> add_compare_commands(CLI::App& app) {
  auto options = std::make_shared<CompareOptions>();
  auto* cmd = app.add_subcommand("compare", "Compare two module files: the declaration, every callback's values bit for bit, "
                                            "and the setup's behaviour");
  cmd->footer(
      "Each module runs in child processes of its own.\n"
      "Exit status: 0 the two are the same module, 1 they differ, 2 either cannot be compared.");
  cmd->add_option("MODULES", options->modules, "the two module files (.so)")->expected(2)->required();
  cmd->add_option("--seed", options->seed, "seed of the random cases (printed on every run)")->type_name("N");
  cmd->add_option("--cases", options->cases, "random cases per callback")->type_name("N")->capture_default_str()->check(CLI::Range(0, 100000000));
  cmd->add_flag("--any-nan", options->any_nan, "any NaN equals any NaN in double outputs (payloads and signs not compared)");
  cmd->add_flag("--json", options->json, "print the report as JSON");
  return {Command{cmd, [options] { return run_compare(*options); }}};
}

}  // namespace vorsa::cli
