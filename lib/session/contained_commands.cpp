// The session's runs of whole vorsa commands in contained children: the
// check run and the FMU export.
#include <filesystem>
#include <mutex>

#include "check_run.h"
#include "checks.h"
#include "contained.h"
#include "contained_run.h"
#include "export.h"
#include "inputs.h"
#include "seed.h"
#include "session.h"

namespace vorsa::session {

nlohmann::json check(const std::string& path, const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude, std::optional<std::uint64_t> seed, std::int64_t cases,
                     std::int64_t threads, const std::function<void(std::size_t, std::size_t)>& progress,
                     std::optional<std::chrono::milliseconds> timeout, std::uint64_t memory_limit) {
  check::require_run_size(cases, threads, "cases", "threads");
  check::RunOptions options;
  options.checks = check::select_checks(include, exclude);  // SelectionError is BadInput
  if (options.checks.empty()) throw BadInput(check::nothing_checked(false));
  // A file that does not load is an error of its own, as to vorsa check, not
  // a row of failed checks.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw MissingFile(path + ": no such file");
  options.seed = seed_or_random(seed);
  options.cases = static_cast<int>(cases);
  options.threads = static_cast<int>(threads);
  options.timeout = timeout;
  options.memory_limit = memory_limit;
  check::RunHooks hooks;
  hooks.contained = [](const std::function<void()>& step) {
    {
      const ContainedRun contained;
      step();
    }
    ContainedRun::deliver_interruption();
  };
  hooks.in_child = fresh_host;
  std::size_t done = 0;
  hooks.module_started = [&](std::size_t) {
    if (progress) progress(0, options.checks.size());
  };
  hooks.checked = [&](std::size_t, const check::Check&, const check::Outcome&) {
    if (progress) progress(++done, options.checks.size());
  };
  RecordingSection section;
  check::Tally tally;
  std::vector<check::ModuleRun> runs;
  try {
    runs = check::run_checks({path}, {}, options, tally, hooks);
  } catch (const check::LoadFailed& e) {
    throw ModuleFailure(e.what());
  }
  nlohmann::json results = nlohmann::json::array();
  for (std::size_t k = 0; k < runs[0].outcomes.size(); ++k)
    results.push_back(check::result_json(*options.checks[k], runs[0].outcomes[k]));
  return {{"module", path},    {"seed", options.seed},       {"cases", cases},           {"threads", threads},
          {"checks", results}, {"summary", tally.to_json()}, {"tally", tally.sentence()}};
}

fmu_export::ExportResult export_fmu(const fmu_export::ExportRequest& request, const std::filesystem::path& binaries) {
  fmu_export::ExportResult result;
  try {
    const std::unique_lock lock(host::record_lock());  // no thread inside the host when the child starts
    const ContainedRun contained;
    result = fmu_export::export_fmu(request, binaries);
  } catch (const contain::Failure& f) {
    ContainedRun::deliver_interruption(f);
    throw ModuleFailure(request.module + ": " + f.what());
  } catch (const inputs::UsageError& e) {
    throw BadInput(e.what());
  } catch (const fmu_export::ChecksFailed&) {
    ContainedRun::deliver_interruption();  // a check's child killed by Ctrl-C is the interruption, not a failure
    throw;
  }
  ContainedRun::deliver_interruption();
  return result;
}

}  // namespace vorsa::session
