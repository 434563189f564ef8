/*
 * Runs the chosen checks over a list of modules and counts how they end. run_checks() first loads
 * each module under the load limit and throws LoadFailed at the first that does not pass, so no
 * check starts unless all of them load. It then takes the modules in turn, builds a context from
 * the options and passes each check through run_check(), calling the hooks around it. Each outcome
 * goes both to the module's ModuleRun and to the caller's Tally, which is added to and not reset.
 */
#include "check_run.h"

#include <fmt/format.h>

#include <algorithm>

#include "format.h"
#include "inputs.h"

namespace vorsa::check {

void require_run_size(std::int64_t cases, std::int64_t threads, std::string_view cases_name,
                      std::string_view threads_name) {
  inputs::require_in_range(cases, cases_name, min_cases, max_cases);
  inputs::require_in_range(threads, threads_name, min_threads, max_threads);
}

RunLimits run_limits(const RunOptions& options) {
  const auto check = options.timeout.value_or(check_time_limit(options.cases));
  return {check, std::min(check, std::chrono::milliseconds(contain::default_time_limit))};
}

// Any status other than pass or skip counts as failed, so total() matches the number of outcomes
// added.
void Tally::add(Status status) {
  if (status == Status::pass)
    ++passed;
  else if (status == Status::skip)
    ++skipped;
  else
    ++failed;
}

std::string Tally::sentence() const {
  return fmt::format("{}, {} passed, {} failed, {} skipped", format::counted(total(), "check"), passed, failed,
                     skipped);
}

nlohmann::json Tally::to_json() const {
  return {{"checks", total()}, {"passed", passed}, {"failed", failed}, {"skipped", skipped}};
}

std::vector<ModuleRun> run_checks(const std::vector<std::string>& modules,
                                  const std::vector<std::optional<nlohmann::json>>& expected, const RunOptions& options,
                                  Tally& tally, const RunHooks& hooks) {
  const auto contained = [&](const std::function<void()>& step) {
    if (hooks.contained)
      hooks.contained(step);
    else
      step();
  };
  const auto limits = run_limits(options);
  for (const auto& m : modules) {
    Outcome loaded;
    contained([&] { loaded = load_outcome(m, limits.load, options.memory_limit); });
    if (loaded.status == Status::pass) continue;
    // Only a plain failure counts as bad input; any other status short of a pass is put down to
    // the module by the `true` below.
    if (loaded.status == Status::fail) throw LoadFailed(loaded.reason, false);
    throw LoadFailed(m + ": loading it: " + loaded.reason, true);
  }
  std::vector<ModuleRun> runs;
  std::size_t done = 0;
  for (std::size_t i = 0; i < modules.size(); ++i) {
    if (hooks.module_started) hooks.module_started(i);
    CheckContext context;
    context.module = modules[i];
    context.seed = options.seed;
    context.cases = options.cases;
    context.threads = options.threads;
    // `expected` may be shorter than `modules`; those past its end run without an expected
    // declaration.
    if (i < expected.size()) context.expected_declaration = expected[i];
    ModuleRun run{modules[i], {}};
    for (const auto* c : options.checks) {
      const Check in_child{c->id, c->description, [c, &hooks](const CheckContext& context) {
                             if (hooks.in_child) hooks.in_child();
                             return c->run(context);
                           }};
      Outcome outcome;
      const double total = static_cast<double>(modules.size() * options.checks.size());
      std::function<void(double)> part;
      // Reads `done` by reference, so a part reported during a check is added to the checks
      // finished before it.
      if (hooks.progress) part = [&](double p) { hooks.progress(static_cast<double>(done) + p, total); };
      contained([&] {
        outcome = run_check(in_child, context, options.in_process, limits.check, options.memory_limit, part);
      });
      tally.add(outcome.status);
      run.outcomes.push_back(outcome);
      if (hooks.checked) hooks.checked(i, *c, run.outcomes.back());
      if (hooks.progress) hooks.progress(static_cast<double>(++done), total);
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

}  // namespace vorsa::check
