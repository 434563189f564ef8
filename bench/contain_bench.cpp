// A contained run as the commands make one: contain::run() of work that
// opens and declares a module in the child (what vorsa inspect does there),
// and of work that does nothing, in wall time against the CPU time of this
// process and its children. The parent wakes when the child ends (a pidfd
// in its poll), so wall time stays near CPU time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "contain.h"
#include "loader.h"
#include "vorsa_module_list.h"

namespace {

double cpu_seconds() {
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(children.ru_utime) + s(children.ru_stime);
}

void contained(benchmark::State& state, bool declare) {
  const char* path = vorsa::module_list::modules[0].built_path;
  const auto work = [&] {
    if (!declare) return std::string();
    const auto module = vorsa::host::Module::open(path);
    return std::to_string(module.declare().equations.size());
  };
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto o = vorsa::contain::run(work);
    if (!o.ok()) state.SkipWithError(o.what().c_str());
    benchmark::DoNotOptimize(o);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = cpu_seconds() - cpu_before;
  state.counters["wall_per_cpu"] = cpu > 0 ? wall / cpu : 0;
}

}  // namespace

BENCHMARK_CAPTURE(contained, nothing, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(contained, declare_first_module, true)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
