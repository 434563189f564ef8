// The C++ side of Module.eval's overhead: one evaluation of every callback
// of dolvy_module.so at one point, as vorsa eval --json --bits makes it
// (inspect::evaluate_module), which is what Module.eval calls. bench/
// sweep_bench.py runs this and times Module.eval at the same point.
#include <benchmark/benchmark.h>

#include "describe.h"
#include "host.h"
#include "loader.h"

namespace {

void evaluate_module(benchmark::State& state) {
  const auto module = vorsa::host::Module::open(DOLVY_MODULE_PATH);
  vorsa::inspect::EvalPoint point;
  point.parameters.set("Sodtok", 2);
  point.parameters.set("g", 0.5);
  point.parameters.set("Sdolvy", 2.5);
  point.variables = {{4, 1.0}, {6, 3.0}};
  for (auto _ : state) {
    auto j = vorsa::inspect::evaluate_module(module, point, true);
    benchmark::DoNotOptimize(j);
    vorsa::host::host().clear_calls();  // as Module.eval does after each evaluation
  }
}
BENCHMARK(evaluate_module)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
