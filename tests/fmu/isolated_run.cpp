// Runs an FMU as a machine without vorsa would: started by fmu_test with no
// environment at all, in a fresh directory holding nothing but a copy of the
// archive. Unpacks it there, drains the tank for ten Co-Simulation steps and
// prints the level; then lists every library the process loaded from outside
// the system's folders and the unpacked FMU (or an in-memory copy of one of
// its files), which must be none.
#include <link.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "importer.h"

namespace {

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A module is loaded from an in-memory copy of its file ("/proc/self/fd/N"):
// it counts as the FMU's when its bytes are those of a file the FMU unpacked.
bool copy_of_a_file_under(const std::string& path, const std::string& here) {
  if (!path.starts_with("/proc/self/fd/")) return false;
  const auto bytes = bytes_of(path);
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(here, ec))
    if (entry.is_regular_file() && bytes_of(entry.path()) == bytes) return true;
  return false;
}

int note_library(dl_phdr_info* info, size_t, void* data) {
  auto& foreign = *static_cast<std::vector<std::string>*>(data);
  const std::string path = info->dlpi_name ? info->dlpi_name : "";
  const bool system = path.empty() || path.starts_with("/lib/") || path.starts_with("/lib64/") ||
                      path.starts_with("/usr/lib/") || path.starts_with("/usr/lib64/") || path == "linux-vdso.so.1";
  const std::string here = *foreign.begin();
  if (!system && !path.starts_with(here) && !copy_of_a_file_under(path, here)) foreign.push_back(path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    vorsa::fmu_test::LoadedFmu fmu(argv[1], ".");
    vorsa::fmu_test::Log log;
    const auto& api = fmu.fmi3();
    auto* i = api.fmi3InstantiateCoSimulation("isolated", fmu.description().token.c_str(), nullptr, false, true, false,
                                              false, nullptr, 0, &log, vorsa::fmu_test::log3, nullptr);
    if (!i) {
      std::printf("instantiation failed: %s\n", log.all().c_str());
      return 1;
    }
    const fmi3ValueReference level = fmu.reference("level");
    const double h0 = 2.0;
    double t = 0.0, h = 0.0;
    if (api.fmi3SetFloat64(i, &level, 1, &h0, 1) != fmi3OK ||
        api.fmi3EnterInitializationMode(i, false, 0.0, 0.0, true, 10.0) != fmi3OK ||
        api.fmi3ExitInitializationMode(i) != fmi3OK) {
      std::printf("initialization failed: %s\n", log.all().c_str());
      return 1;
    }
    for (int k = 0; k < 10; ++k) {
      fmi3Boolean e = false, term = false, early = false;
      if (api.fmi3DoStep(i, t, 1.0, true, &e, &term, &early, &t) != fmi3OK) {
        std::printf("step failed: %s\n", log.all().c_str());
        return 1;
      }
    }
    api.fmi3GetFloat64(i, &level, 1, &h, 1);
    api.fmi3FreeInstance(i);
    std::vector<std::string> foreign{std::filesystem::absolute(".").lexically_normal().string()};
    dl_iterate_phdr(note_library, &foreign);
    std::printf("level %.17g\n", h);
    for (std::size_t k = 1; k < foreign.size(); ++k) std::printf("loaded from elsewhere: %s\n", foreign[k].c_str());
    return foreign.size() == 1 ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
}
