// vorsa check: the command line of the conformance checks in checks.h.
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <regex>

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
  std::string cases_text = "256", threads_text = "4";
  int cases = 256;
  std::string timeout;  // seconds per check; empty: check_time_limit(cases)
  int threads = 4;
  bool json = false;
  bool in_process = false;
  bool list = false;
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
  o.cases = static_cast<int>(parse_integer(o.cases_text, "--cases", 1, 1'000'000));
  o.threads = static_cast<int>(parse_integer(o.threads_text, "--threads", 1, 256));
  std::vector<const check::Check*> selected;
  try {
    selected = check::select_checks(o.include, o.exclude);
  } catch (const check::SelectionError& e) {
    throw UsageError(e.what());
  }
  if (o.modules.empty()) throw UsageError("no module given (vorsa check MODULE.so...)");
  if (!o.expect.empty() && o.expect.size() != o.modules.size())
    throw UsageError(fmt::format("{} --expect files for {} modules: give one per module, in order", o.expect.size(),
                                 o.modules.size()));

  std::vector<std::optional<nlohmann::json>> expected(o.modules.size());
  for (std::size_t i = 0; i < o.expect.size(); ++i) expected[i] = read_json_file(o.expect[i], "--expect file");
  std::chrono::milliseconds limit = check::check_time_limit(o.cases);
  if (!o.timeout.empty()) {
    try {
      limit = contain::parse_time_limit(o.timeout);
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--timeout: ") + e.what());
    }
  }
  for (const auto& m : o.modules)
    if (auto why = check::load_failure(m, std::min(limit, std::chrono::milliseconds(contain::default_time_limit))))
      throw UsageError(*why);

  const std::uint64_t seed = o.seed ? seed_of(*o.seed) : random_seed();
  if (!o.json)
    std::cout << fmt::format("seed {} (replay with --seed {}), {} cases, {} threads\n", seed, seed, o.cases, o.threads);

  int passed = 0, failed = 0, skipped = 0;
  nlohmann::json modules = nlohmann::json::array();
  for (std::size_t i = 0; i < o.modules.size(); ++i) {
    check::CheckContext context;
    context.module = o.modules[i];
    context.seed = seed;
    context.cases = o.cases;
    context.threads = o.threads;
    context.expected_declaration = expected[i];
    if (!o.json) std::cout << o.modules[i] << "\n";
    nlohmann::json results = nlohmann::json::array();
    std::size_t width = 0;
    for (const auto* c : selected) width = std::max(width, c->id.size());
    for (const auto* c : selected) {
      const auto outcome = check::run_check(*c, context, o.in_process, limit);
      switch (outcome.status) {
        case check::Status::pass:
          ++passed;
          break;
        case check::Status::skip:
          ++skipped;
          break;
        default:
          ++failed;
          break;
      }
      if (o.json) {
        results.push_back(check::result_json(*c, outcome));
        continue;
      }
      std::cout << fmt::format("  {:<7}  {:<{}}  {}\n", check::status_name(outcome.status), c->id, width,
                               outcome.reason);
      for (const auto& d : outcome.details) std::cout << fmt::format("  {:<7}  {:<{}}    {}\n", "", "", width, d);
      std::cout.flush();
    }
    modules.push_back({{"module", o.modules[i]}, {"checks", results}});
  }
  const int total = passed + failed + skipped;
  const std::string summary =
      fmt::format("{} checks, {} passed, {} failed, {} skipped", total, passed, failed, skipped);
  if (o.json) {
    nlohmann::json out{{"seed", seed},
                       {"cases", o.cases},
                       {"threads", o.threads},
                       {"modules", modules},
                       {"summary", {{"checks", total}, {"passed", passed}, {"failed", failed}, {"skipped", skipped}}}};
    std::cout << json_text(out);
  } else {
    std::cout << summary << "\n";
  }
  if (failed > 0) return exit_findings;
  if (passed == 0) {
    std::cerr << "error: " << check::nothing_checked(total != 0) << "\n";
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
      "TIMEOUT.\nExit status: 0 all ran and passed, 1 a check failed or crashed, 2 bad usage or nothing checked.\n"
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
  cmd->add_option("--cases", options->cases_text, "random cases per callback and setup/cleanup cycles, 1 to 1000000")
      ->capture_default_str()
      ->type_name("N");
  cmd->add_option("--threads", options->threads_text, "threads of the reentrancy check, 1 to 256")
      ->capture_default_str()
      ->type_name("N");
  cmd->add_option("--timeout", options->timeout,
                  "time limit in seconds of each call into the module in a check (default 20 s, more for --cases above "
                  "256)")
      ->type_name("SECONDS");
  add_memory_limit_option(cmd);
  cmd->add_flag("--in-process", options->in_process, "run the checks in this process, not in child processes");
  cmd->add_flag("--list", options->list, "list the checks with their descriptions and exit");
  return {Command{cmd, [options] { return run_checks(*options); }}};
}

}  // namespace vorsa::cli
