// vorsa fmu's cost: one whole export of the first module (reading it in a
// child, the description, the documentation and picture, the archive) and
// the archive alone at three deflate levels, with the archive's size as a
// counter. The level the exporter uses is the one that keeps an export
// well under 0.3 s at nearly the smallest size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "export.h"
#include "vorsa_fmu_list.h"
#include "vorsa_module_list.h"

namespace {

namespace fs = std::filesystem;
using vorsa::fmu_export::ArchiveEntry;

const char* module_path = vorsa::module_list::modules[0].built_path;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void whole_export(benchmark::State& state) {
  const fs::path out = fs::temp_directory_path() / "vorsa_fmu_export_bench.fmu";
  vorsa::fmu_export::ExportRequest request;
  request.module = module_path;
  request.output_file = out.string();
  // The start values of the FMU the build made of this module.
  for (const auto& fmu : vorsa::fmu_list::fmus)
    if (std::string_view(fmu.module) == vorsa::module_list::modules[0].name) request.params_file = fmu.params;
  request.level0 = VORSA_FMU_START_LEVEL;
  const auto binaries = vorsa::fmu_export::binaries_directory(".", "");
  for (auto _ : state) vorsa::fmu_export::export_fmu(request, binaries);
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(out));
  fs::remove(out);
}
BENCHMARK(whole_export)->Unit(benchmark::kMillisecond);

// The staged binaries and the module, as an export packs them.
std::vector<ArchiveEntry> staged_entries() {
  const auto binaries = vorsa::fmu_export::binaries_directory(".", "");
  std::vector<ArchiveEntry> entries;
  for (const auto& e : fs::directory_iterator(binaries))
    if (e.is_regular_file()) entries.push_back({e.path().filename().string(), read(e.path()), true});
  entries.push_back({"module.so", read(module_path), true});
  return entries;
}

void archive_at_level(benchmark::State& state) {
  const auto entries = staged_entries();
  std::size_t size = 0;
  for (auto _ : state) size = vorsa::fmu_export::zip_archive(entries, static_cast<int>(state.range(0))).size();
  state.counters["archive_bytes"] = static_cast<double>(size);
}
BENCHMARK(archive_at_level)->Arg(1)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
