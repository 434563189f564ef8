// An importer's process with libraries of its own: loads each library given
// with --preload globally (as a host with its own SUNDIALS or its own
// libqelvox.so has them), then each FMU given, each unpacked into a fresh
// directory, drains each tank for ten Co-Simulation steps and prints its
// level; last, how many stand-in hosts the process has loaded.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "importer.h"

namespace {

// The stand-in host files mapped into the process, in every link-map
// namespace (the loader's own list shows only the caller's).
std::size_t count_hosts() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> hosts;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && std::string_view(line).ends_with("/libvorsa_stand_in_host.so"))
      hosts.insert(line.substr(slash));
  }
  return hosts.size();
}

bool drain(const vorsa::fmu_test::LoadedFmu& fmu) {
  vorsa::fmu_test::Log log;
  const auto& api = fmu.fmi3();
  auto* i = api.fmi3InstantiateCoSimulation("foreign", fmu.description().token.c_str(), nullptr, false, true, false,
                                            false, nullptr, 0, &log, vorsa::fmu_test::log3, nullptr);
  if (!i) {
    std::printf("instantiation failed: %s\n", log.all().c_str());
    return false;
  }
  const fmi3ValueReference level = fmu.reference("level");
  const double h0 = 2.0;
  double t = 0.0, h = 0.0;
  bool ok = api.fmi3SetFloat64(i, &level, 1, &h0, 1) == fmi3OK &&
            api.fmi3EnterInitializationMode(i, false, 0.0, 0.0, true, 10.0) == fmi3OK &&
            api.fmi3ExitInitializationMode(i) == fmi3OK;
  for (int k = 0; ok && k < 10; ++k) {
    fmi3Boolean e = false, term = false, early = false;
    ok = api.fmi3DoStep(i, t, 1.0, true, &e, &term, &early, &t) == fmi3OK;
  }
  ok = ok && api.fmi3GetFloat64(i, &level, 1, &h, 1) == fmi3OK;
  if (ok)
    std::printf("level %.17g\n", h);
  else
    std::printf("the run failed: %s\n", log.all().c_str());
  api.fmi3FreeInstance(i);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::unique_ptr<vorsa::fmu_test::LoadedFmu>> fmus;
    for (int a = 1; a < argc; ++a) {
      if (std::strcmp(argv[a], "--preload") == 0 && a + 1 < argc) {
        if (!dlopen(argv[++a], RTLD_NOW | RTLD_GLOBAL)) {
          std::printf("cannot preload %s: %s\n", argv[a], dlerror());
          return 2;
        }
        continue;
      }
      fmus.push_back(std::make_unique<vorsa::fmu_test::LoadedFmu>(argv[a], "."));
    }
    bool ok = true;
    for (const auto& fmu : fmus) ok = drain(*fmu) && ok;
    std::printf("stand-in hosts %zu\n", count_hosts());
    std::fflush(stdout);
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("error: %s\n", e.what());
    return 1;
  }
}
