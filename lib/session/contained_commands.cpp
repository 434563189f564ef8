// The session's runs of whole vorsa commands in contained children: the
// check run and the FMU export.
#include <filesystem>
#include <mutex>

#include "checks.h"
#include "contained.h"
#include "contained_run.h"
#include "export.h"
#include "inputs.h"
#include "seed.h"
#include "session.h"

namespace vorsa::session {

nlohmann::json check(const std::string& path, const std::vector<std::string>& include,
                     const std::vector<std::string>& exclude, std::optional<std::uint64_t> seed, int cases, int threads,
                     const std::function<void(std::size_t, std::size_t)>& progress,
                     std::optional<std::chrono::milliseconds> timeout, std::uint64_t memory_limit) {
  const auto selected = check::select_checks(include, exclude);  // SelectionError is BadInput
  if (selected.empty()) throw BadInput(check::nothing_checked(false));
  // A file that does not load is an error of its own, as to vorsa check, not
  // a row of failed checks.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw MissingFile(path + ": no such file");
  const RecordingSection section;
  std::optional<std::string> why;
  {
    const ContainedRun contained;
    why = check::load_failure(path, timeout.value_or(default_load_timeout), memory_limit);
  }
  ContainedRun::deliver_interruption();
  if (why) throw ModuleFailure(*why);

  check::CheckContext context;
  context.module = path;
  context.seed = seed_or_random(seed);
  context.cases = cases;
  context.threads = threads;
  nlohmann::json results = nlohmann::json::array();
  for (const auto* c : selected) {
    const check::Check in_fresh_host{c->id, c->description, [c](const check::CheckContext& context) {
                                       fresh_host();
                                       return c->run(context);
                                     }};
    check::Outcome outcome;
    {
      const ContainedRun contained;
      outcome = check::run_check(in_fresh_host, context, false, timeout.value_or(check::check_time_limit(cases)),
                                 memory_limit);
    }
    ContainedRun::deliver_interruption();
    results.push_back(check::result_json(*c, outcome));
    if (progress) progress(results.size(), selected.size());
  }
  return {{"module", path}, {"seed", context.seed}, {"cases", cases}, {"threads", threads}, {"checks", results}};
}

fmu_export::ExportResult export_fmu(const fmu_export::ExportRequest& request, const std::filesystem::path& binaries) {
  fmu_export::ExportResult result;
  try {
    const std::unique_lock lock(host::record_lock());  // no thread inside the host when the child starts
    const ContainedRun contained;
    result = fmu_export::export_fmu(request, binaries);
  } catch (const contain::Failure& f) {
    ContainedRun::deliver_interruption();
    throw ModuleFailure(request.module + ": " + f.what());
  } catch (const inputs::UsageError& e) {
    throw BadInput(e.what());
  }
  ContainedRun::deliver_interruption();
  return result;
}

}  // namespace vorsa::session
