// What the FMU adds: one Model Exchange derivative evaluation through
// fmi3GetContinuousStateDerivatives against the same evaluation made
// directly (the module's callbacks through the tank model: Newton on equation
// 0, then equation 1), and one Co-Simulation step through fmi3DoStep against
// one row of vorsa simulate's run (tank::simulate) at the same interval. The
// FMU is loaded from its archive as an importer loads it (the tests'
// importer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "importer.h"
#include "integrate.h"
#include "loader.h"
#include "newton.h"
#include "physical.h"
#include "probe.h"
#include "tank.h"
#include "vorsa_fmu_list.h"
#include "vorsa_module_list.h"

namespace {

using vorsa::fmu_test::LoadedFmu;

const char* module_name = vorsa::module_list::modules[0].name;

const char* fmu_path() {
  for (const auto& e : vorsa::fmu_list::fmus)
    if (std::string(e.module) == module_name && e.version == 3) return e.path;
  throw std::runtime_error("no FMI 3.0 FMU of the first module");
}

// The direct side: the module loaded by the stand-in host, with the physical
// values the build gave its FMU.
struct Direct {
  vorsa::host::Module module = vorsa::host::Module::open(vorsa::module_list::modules[0].built_path);
  vorsa::host::Declaration declaration = module.declare();
  vorsa::host::ParameterSet parameters;
  std::unique_ptr<vorsa::tank::Tank> tank;
  explicit Direct(const LoadedFmu& fmu) {
    for (const auto& v : fmu.description().variables)
      if (v.causality == "parameter") parameters.set(v.name, v.start.value_or(0.0));
    tank = std::make_unique<vorsa::tank::Tank>(declaration, parameters);
  }
};

LoadedFmu& fmu() {
  static LoadedFmu loaded(fmu_path());
  return loaded;
}

// Levels visited in turn, so that no evaluation is a repeat of the last.
double level_at(std::int64_t i) { return 0.5 + 1e-3 * static_cast<double>(i % 1000); }

// The four timed parts are never inlined, so that callgrind counts each as
// calls of its own.

// The derivative at level h, from the module's callbacks directly.
[[gnu::noinline]] double direct_derivative(const vorsa::tank::Tank& tank, double h) {
  const auto r = vorsa::tank::solve_equation0(tank, vorsa::tank::Unknown::flow, h,
                                              vorsa::tank::scaled_start(tank, vorsa::tank::Unknown::flow, h));
  return tank.balance(h, r.value, {}) / tank.coefficient();
}

// A Model Exchange instance in continuous-time mode.
fmi3Instance prepared_model_exchange() {
  const auto& api = fmu().fmi3();
  static vorsa::fmu_test::Log log;
  auto* m = api.fmi3InstantiateModelExchange("bench", fmu().description().token.c_str(), nullptr, false, false, &log,
                                             vorsa::fmu_test::log3);
  fmi3Boolean a, b, c, d, e;
  double f;
  if (!m || api.fmi3EnterInitializationMode(m, false, 0, 0, false, 0) != fmi3OK ||
      api.fmi3ExitInitializationMode(m) != fmi3OK ||
      api.fmi3UpdateDiscreteStates(m, &a, &b, &c, &d, &e, &f) != fmi3OK || api.fmi3EnterContinuousTimeMode(m) != fmi3OK)
    throw std::runtime_error("cannot initialise the FMU: " + log.all());
  return m;
}

// The derivative at level h through the FMU; false when it failed.
[[gnu::noinline]] bool fmu_derivative(fmi3Instance m, double h, double& der) {
  const auto& api = fmu().fmi3();
  return api.fmi3SetContinuousStates(m, &h, 1) == fmi3OK && api.fmi3GetContinuousStateDerivatives(m, &der, 1) == fmi3OK;
}

void DirectDerivative(benchmark::State& state) {
  Direct direct(fmu());
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(direct_derivative(*direct.tank, level_at(i++)));
}

void FmuDerivative(benchmark::State& state) {
  auto* m = prepared_model_exchange();
  std::int64_t i = 0;
  for (auto _ : state) {
    double der = 0.0;
    if (!fmu_derivative(m, level_at(i++), der)) state.SkipWithError("derivative failed");
    benchmark::DoNotOptimize(der);
  }
  fmu().fmi3().fmi3FreeInstance(m);
}

// Runs `a` and `b`, `a` first in even turns and `b` first in odd ones, so
// that neither side always meets the caches the other left.
template <class A, class B>
void in_turns(std::size_t turn, A& a, B& b) {
  if (turn % 2 == 0) {
    a();
    b();
  } else {
    b();
    a();
  }
}

// Timed in pairs (see CoSimulationOverDirectInPairs): every one of the
// levels once directly and once through the FMU, in turns of which goes
// first. Reports the median ratio and times the FMU's evaluations (per
// evaluation: the time shown over 1000).
void DerivativeOverDirectInPairs(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  constexpr std::int64_t levels = 1000;
  Direct direct(fmu());
  auto* m = prepared_model_exchange();
  std::vector<double> ratios;
  for (auto _ : state) {
    clock::duration direct_time{}, fmu_time{};
    bool ok = true;
    auto time_direct = [&] {
      const auto t0 = clock::now();
      for (std::int64_t i = 0; i < levels; ++i) benchmark::DoNotOptimize(direct_derivative(*direct.tank, level_at(i)));
      direct_time = clock::now() - t0;
    };
    auto time_fmu = [&] {
      const auto t0 = clock::now();
      for (std::int64_t i = 0; i < levels; ++i) {
        double der = 0.0;
        ok = fmu_derivative(m, level_at(i), der) && ok;
        benchmark::DoNotOptimize(der);
      }
      fmu_time = clock::now() - t0;
    };
    in_turns(ratios.size(), time_direct, time_fmu);
    if (!ok) state.SkipWithError("derivative failed");
    ratios.push_back(std::chrono::duration<double>(fmu_time) / std::chrono::duration<double>(direct_time));
    state.SetIterationTime(std::chrono::duration<double>(fmu_time).count());
  }
  fmu().fmi3().fmi3FreeInstance(m);
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) state.counters["fmu_over_direct"] = ratios[ratios.size() / 2];
}

// One run from level 2 to t = 60 (the tank drains in about 64 s) with a row
// every 0.01 s: the time per row.
constexpr double stop_time = 60.0, interval = 0.01;
constexpr std::int64_t rows = 6000;

// A tank prepared as vorsa simulate prepares one, untimed: of the parameters,
// its assertion and physical checks made, as the FMU's instantiation and
// initialization do before its steps. Both sides start their timed runs
// after the same kind of work, not one of them from warm caches.
std::unique_ptr<vorsa::tank::Tank> prepared_tank(const Direct& direct) {
  auto tank = std::make_unique<vorsa::tank::Tank>(direct.declaration, direct.parameters);
  tank->require_assertion();
  vorsa::tank::require_physical_parameters(direct.declaration, direct.parameters, *tank, true);
  return tank;
}

// vorsa simulate's run; false unless it has every row.
[[gnu::noinline]] bool direct_run(const vorsa::tank::Tank& tank) {
  vorsa::tank::SimulationOptions options;
  options.level0 = 2.0;
  options.stop_time = stop_time;
  options.output_interval = interval;
  double last = 0.0;
  const auto r = vorsa::tank::simulate(tank, options, [&](const vorsa::tank::Sample& s) { last = s.level; });
  benchmark::DoNotOptimize(last);
  return r.rows == rows + 1;
}

// A Co-Simulation instance initialised for the same run.
fmi3Instance prepared_instance() {
  const auto& api = fmu().fmi3();
  const fmi3ValueReference level = fmu().reference("level");
  static vorsa::fmu_test::Log log;
  auto* cs = api.fmi3InstantiateCoSimulation("bench", fmu().description().token.c_str(), nullptr, false, false, false,
                                             false, nullptr, 0, &log, vorsa::fmu_test::log3, nullptr);
  const double h0 = 2.0;
  if (!cs || api.fmi3SetFloat64(cs, &level, 1, &h0, 1) != fmi3OK ||
      api.fmi3EnterInitializationMode(cs, false, 0, 0, true, stop_time) != fmi3OK ||
      api.fmi3ExitInitializationMode(cs) != fmi3OK)
    throw std::runtime_error("cannot initialise the FMU: " + log.all());
  return cs;
}

// The run's steps through the FMU, the level read after each; false unless
// every step succeeded.
[[gnu::noinline]] bool fmu_steps(fmi3Instance cs) {
  const auto& api = fmu().fmi3();
  const fmi3ValueReference level = fmu().reference("level");
  double t = 0.0, h = 0.0;
  bool ok = true;
  for (std::int64_t k = 0; k < rows; ++k) {
    fmi3Boolean e, term, early;
    ok = api.fmi3DoStep(cs, t, interval, true, &e, &term, &early, &t) == fmi3OK && ok;
    api.fmi3GetFloat64(cs, &level, 1, &h, 1);
  }
  benchmark::DoNotOptimize(h);
  return ok;
}

void DirectSimulateRow(benchmark::State& state) {
  Direct direct(fmu());
  for (auto _ : state) {
    state.PauseTiming();
    const auto tank = prepared_tank(direct);
    state.ResumeTiming();
    if (!direct_run(*tank)) state.SkipWithError("unexpected row count");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void FmuCoSimulationStep(benchmark::State& state) {
  for (auto _ : state) {
    // Instantiation and initialization are not a step: only the steps are timed.
    state.PauseTiming();
    auto* cs = prepared_instance();
    state.ResumeTiming();
    if (!fmu_steps(cs)) state.SkipWithError("step failed");
    state.PauseTiming();
    fmu().fmi3().fmi3FreeInstance(cs);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// The two runs in pairs, each timed alone, in turns of which goes first: the
// ratio of the two times of one pair is taken a few milliseconds apart, so a
// shared machine's load, which changes over seconds, weighs on both alike.
// Reports the median ratio (fmu_over_direct) and times the FMU's runs.
void CoSimulationOverDirectInPairs(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  Direct direct(fmu());
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto tank = prepared_tank(direct);
    auto* cs = prepared_instance();
    clock::duration direct_time{}, fmu_time{};
    bool ok = true;
    auto time_direct = [&] {
      const auto t0 = clock::now();
      ok = direct_run(*tank) && ok;
      direct_time = clock::now() - t0;
    };
    auto time_fmu = [&] {
      const auto t0 = clock::now();
      ok = fmu_steps(cs) && ok;
      fmu_time = clock::now() - t0;
    };
    in_turns(ratios.size(), time_direct, time_fmu);
    fmu().fmi3().fmi3FreeInstance(cs);
    if (!ok) state.SkipWithError("a run failed");
    ratios.push_back(std::chrono::duration<double>(fmu_time) / std::chrono::duration<double>(direct_time));
    state.SetIterationTime(std::chrono::duration<double>(fmu_time).count());
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) state.counters["fmu_over_direct"] = ratios[ratios.size() / 2];
}

BENCHMARK(DirectDerivative);
BENCHMARK(FmuDerivative);
BENCHMARK(DerivativeOverDirectInPairs)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(DirectSimulateRow)->Unit(benchmark::kMillisecond);
BENCHMARK(FmuCoSimulationStep)->Unit(benchmark::kMillisecond);
BENCHMARK(CoSimulationOverDirectInPairs)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
