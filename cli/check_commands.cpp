// vorsa check: the command line of the conformance checks in checks.h.
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <regex>

#include "check_run.h"
#include "checks.h"
#include "cli_common.h"
#include "contain.h"
#include "seed.h"

namespace vorsa::cli {

namespace {

struct CheckOptions {
  std::vector<std::string> modules;
  std::vector<std::string> expect;
  std::vector<std::string> include, exclude;
  std::optional<std::string> seed;  // digits, read by seed_of
  std::string cases_text = std::to_string(check::default_cases), threads_text = std::to_string(check::default_threads);
  int cases = static_cast<int>(check::default_cases);
  std::string timeout;  // seconds per check; empty: check_time_limit(cases)
  int threads = static_cast<int>(check::default_threads);
  bool json = false;
  bool in_process = false;
  bool list = false;
  bool no_progress = false;
};

int list_checks(const CheckOptions& o) {
  const auto& checks = check::all_checks();
  if (o.json) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : checks) out.push_back({{"id", c.id}, {"description", c.description}});
    std::cout << json_text(out);
    return exit_ok;
  }
  std::size_t width = 0;
  for (const auto& c : checks) width = std::max(width, c.id.size());
  for (const auto& c : checks) std::cout << fmt::format("{:<{}}  {}\n", c.id, width, c.description);
  return exit_ok;
}

std::uint64_t seed_of(const std::string& text) { return parse_unsigned(text, "--seed", UINT64_MAX); }

int run_checks(CheckOptions o) {
  if (o.list) return list_checks(o);
  o.cases = static_cast<int>(parse_integer(o.cases_text, "--cases", check::min_cases, check::max_cases));
  o.threads = static_cast<int>(parse_integer(o.threads_text, "--threads", check::min_threads, check::max_threads));
  check::RunOptions run;
  run.cases = o.cases;
  run.threads = o.threads;
  run.memory_limit = contain::default_memory_limit();
  try {
    run.checks = check::select_checks(o.include, o.exclude);
  } catch (const check::SelectionError& e) {
    throw UsageError(e.what());
  }
  if (o.modules.empty()) throw UsageError("no module given (vorsa check MODULE.so...)");
  if (!o.expect.empty() && o.expect.size() != o.modules.size())
    throw UsageError(fmt::format("{} --expect files for {} modules: give one per module, in order", o.expect.size(),
                                 o.modules.size()));

  std::vector<std::optional<nlohmann::json>> expected(o.modules.size());
  for (std::size_t i = 0; i < o.expect.size(); ++i) expected[i] = read_json_file(o.expect[i], "--expect file");
  if (!o.timeout.empty()) {
    try {
      run.timeout = contain::parse_time_limit(o.timeout);
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--timeout: ") + e.what());
    }
  }
  run.in_process = o.in_process;
  if (o.seed) run.seed = seed_of(*o.seed);

  std::size_t width = 0;
  for (const auto* c : run.checks) width = std::max(width, c->id.size());
  Progress progress({"check", "checks"}, !o.no_progress);
  check::RunHooks hooks;
  hooks.module_started = [&](std::size_t i) {
    // Drawn once every module has loaded; the run reads it from here on.
    if (i == 0 && !o.seed) run.seed = random_seed();
    if (o.json) return;
    progress.clear();
    if (i == 0)
      std::cout << fmt::format("seed {} (replay with --seed {}), {}, {}\n", run.seed, run.seed,
                               format::counted(o.cases, "case"), format::counted(o.threads, "thread"));
    std::cout << o.modules[i] << "\n";
  };
  hooks.checked = [&](std::size_t, const check::Check& c, const check::Outcome& outcome) {
    if (o.json) return;
    progress.clear();
    std::cout << fmt::format("  {:<7}  {:<{}}  {}\n", check::status_name(outcome.status), c.id, width, outcome.reason);
    for (const auto& d : outcome.details) std::cout << fmt::format("  {:<7}  {:<{}}    {}\n", "", "", width, d);
    std::cout.flush();
  };
  hooks.progress = [&](double done, double total) { progress.update(done, total); };
  check::Tally tally;
  std::vector<check::ModuleRun> runs;
  try {
    runs = check::run_checks(o.modules, expected, run, tally, hooks);
  } catch (const check::LoadFailed& e) {
    if (!e.module_fault) throw UsageError(e.what());
    progress.finish();
    std::cerr << "error: " << e.what() << "\n";
    return exit_module;
  }
  progress.finish();
  if (o.json) {
    nlohmann::json modules = nlohmann::json::array();
    for (const auto& m : runs) {
      nlohmann::json results = nlohmann::json::array();
      for (std::size_t k = 0; k < m.outcomes.size(); ++k)
        results.push_back(check::result_json(*run.checks[k], m.outcomes[k]));
      modules.push_back({{"module", m.module}, {"checks", results}});
    }
    nlohmann::json out{{"seed", run.seed},
                       {"cases", o.cases},
                       {"threads", o.threads},
                       {"modules", modules},
                       {"summary", tally.to_json()}};
    std::cout << json_text(out);
  } else {
    std::cout << tally.sentence() << "\n";
  }
  if (tally.failed > 0) return exit_findings;
  if (tally.passed == 0) {
    std::cerr << "error: " << check::nothing_checked(tally.total() != 0) << "\n";
    return exit_usage;
  }
  return exit_ok;
}

}  // namespace

std::vector<Command> add_check_commands(CLI::App& app) {
  auto options = std::make_shared<CheckOptions>();
  auto* cmd = app.add_subcommand("check", "Prove a module's rules on the built file and on the loaded module");
  cmd->footer(
      "Every check runs in a child process unless --in-process: a crash is reported as CRASHED with its signal, a hang "
      "as "
      "TIMEOUT.\nExit status: 0 all ran and passed, 1 a check failed or crashed, 2 bad usage or nothing checked, 3 a "
      "module crashed, hung or ended its process while loading.\n"
      "vorsa check --list describes every check.");
  cmd->add_option("MODULE", options->modules, "module files (.so) to check");
  cmd->add_option("--expect", options->expect, "golden JSON of vorsa inspect --json, one per module in order")
      ->type_name("DECLARATION.json")
      ->allow_extra_args(false);
  cmd->add_flag("--json", options->json, "print the results as JSON");
  cmd->add_option("-t", options->include, "run only checks whose id matches (repeatable)")
      ->type_name("REGEX")
      ->allow_extra_args(false);
  cmd->add_option("-x", options->exclude, "skip checks whose id matches (repeatable; wins over -t)")
      ->type_name("REGEX")
      ->allow_extra_args(false);
  cmd->add_option("--seed", options->seed, "seed of the random inputs (printed on every run)")->type_name("N");
  cmd->add_option("--cases", options->cases_text,
                  fmt::format("random cases per callback and setup/cleanup cycles, {} to {}", check::min_cases,
                              check::max_cases))
      ->capture_default_str()
      ->type_name("N");
  cmd->add_option("--threads", options->threads_text,
                  fmt::format("threads of the reentrancy check, {} to {}", check::min_threads, check::max_threads))
      ->capture_default_str()
      ->type_name("N");
  cmd->add_option("--timeout", options->timeout,
                  "time limit in seconds of each call into the module in a check (default 20 s, more for --cases above "
                  "256)")
      ->type_name("SECONDS");
  add_memory_limit_option(cmd);
  cmd->add_flag("--in-process", options->in_process, "run the checks in this process, not in child processes");
  cmd->add_flag("--list", options->list, "list the checks with their descriptions and exit");
  add_progress_flag(cmd, options->no_progress);
  return {Command{cmd,
                  [options] { return run_checks(*options); },
                  {"vorsa check dolvy_module.so",
                   "vorsa check --seed 42 -t '^outputs\\.' dolvy_module.so dolvy2_module.so", "vorsa check --list"}}};
}

}  // namespace vorsa::cli
