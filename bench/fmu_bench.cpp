// What the FMU adds: one Model Exchange derivative evaluation through
// fmi3GetContinuousStateDerivatives against the same evaluation made
// directly (the module's callbacks through the tank model: Newton on equation
// 0, then equation 1), and one Co-Simulation step through fmi3DoStep against
// one row of vorsa simulate's run (tank::simulate) at the same interval. The
// FMU is loaded from its archive as an importer loads it (the tests'
// importer). And the same derivative through a contained FMU (vorsa fmu
// --contained: the module in a child process, each call a round trip over
// shared memory), against the in-process FMU's.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <valgrind/callgrind.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include <algorithm>
#include <chrono>
#include <functional>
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

// The derivative at level h from the module's callbacks alone, as a warm
// Newton makes it: from the last flow `q`, residual and derivative until the
// residual is within 16 units in the last place of equation 0's terms, then
// equation 1's balance. What a derivative cannot cost less than.
[[gnu::noinline]] double warm_callbacks_derivative(const vorsa::tank::Tank& tank, double h, double& q) {
  for (int it = 0; it < 50; ++it) {
    const double r = tank.residual(h, q);
    if (std::fabs(r) <= 16.0 * DBL_EPSILON * (h + std::fabs(h - r))) break;
    q -= r / tank.derivatives(h, q)[1];
  }
  return tank.balance(h, q, {}) / tank.coefficient();
}

LoadedFmu& contained_fmu() {
  static LoadedFmu loaded([] {
    for (const auto& e : vorsa::fmu_list::contained_fmus)
      if (std::string(e.module) == module_name && e.version == 3) return e.path;
    throw std::runtime_error("no contained FMI 3.0 FMU of the first module");
  }());
  return loaded;
}

// A Model Exchange instance in continuous-time mode.
fmi3Instance prepared_model_exchange(LoadedFmu& from = fmu()) {
  const auto& api = from.fmi3();
  static vorsa::fmu_test::Log log;
  auto* m = api.fmi3InstantiateModelExchange("bench", from.description().token.c_str(), nullptr, false, false, &log,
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
[[gnu::noinline]] bool fmu_derivative(fmi3Instance m, double h, double& der, LoadedFmu& from = fmu()) {
  const auto& api = from.fmi3();
  return api.fmi3SetContinuousStates(m, &h, 1) == fmi3OK && api.fmi3GetContinuousStateDerivatives(m, &der, 1) == fmi3OK;
}

void DirectDerivative(benchmark::State& state) {
  Direct direct(fmu());
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(direct_derivative(*direct.tank, level_at(i++)));
}

void WarmCallbacksDerivative(benchmark::State& state) {
  Direct direct(fmu());
  std::int64_t i = 0;
  double q = 0.1;
  for (auto _ : state) benchmark::DoNotOptimize(warm_callbacks_derivative(*direct.tank, level_at(i++), q));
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

// The derivative through the contained FMU: SetContinuousStates and
// GetContinuousStateDerivatives, each a call into the child. Reports
// over_in_process: the median ratio of 1000 levels, each evaluated through
// this FMU and the in-process one in turns.
void ContainedFmuDerivative(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  auto* c = prepared_model_exchange(contained_fmu());
  auto* m = prepared_model_exchange();
  std::int64_t i = 0;
  for (auto _ : state) {
    double der = 0.0;
    if (!fmu_derivative(c, level_at(i++), der, contained_fmu())) state.SkipWithError("derivative failed");
    benchmark::DoNotOptimize(der);
  }
  std::vector<double> ratios;
  for (std::int64_t k = 0; k < 1000; ++k) {
    double a = 0.0, b = 0.0, ta = 0.0, tb = 0.0;
    const auto contained = [&] {
      const auto t0 = clock::now();
      for (int r = 0; r < 20; ++r) fmu_derivative(c, level_at(k + r), a, contained_fmu());
      ta = std::chrono::duration<double>(clock::now() - t0).count();
    };
    const auto here = [&] {
      const auto t0 = clock::now();
      for (int r = 0; r < 20; ++r) fmu_derivative(m, level_at(k + r), b);
      tb = std::chrono::duration<double>(clock::now() - t0).count();
    };
    if (k % 2 == 0) {
      contained();
      here();
    } else {
      here();
      contained();
    }
    if (a != b) state.SkipWithError("the contained FMU's derivative differs from the in-process one's");
    ratios.push_back(ta / tb);
  }
  std::nth_element(ratios.begin(), ratios.begin() + 500, ratios.end());
  state.counters["over_in_process"] = ratios[500];
  contained_fmu().fmi3().fmi3FreeInstance(c);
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

// The same run as an importer that computes its points as k·interval makes
// it: every step the difference of two of them, which differ from the
// interval and from one another in their last bits.
[[gnu::noinline]] bool fmu_k_times_h_steps(fmi3Instance cs) {
  const auto& api = fmu().fmi3();
  const fmi3ValueReference level = fmu().reference("level");
  double h = 0.0, last = 0.0;
  bool ok = true;
  for (std::int64_t k = 0; k < rows; ++k) {
    fmi3Boolean e, term, early;
    const double t = static_cast<double>(k) * interval, next = static_cast<double>(k + 1) * interval;
    ok = api.fmi3DoStep(cs, t, next - t, true, &e, &term, &early, &last) == fmi3OK && ok;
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

void FmuCoSimulationKTimesHStep(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto* cs = prepared_instance();
    state.ResumeTiming();
    if (!fmu_k_times_h_steps(cs)) state.SkipWithError("step failed");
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
BENCHMARK(WarmCallbacksDerivative);
BENCHMARK(FmuDerivative);
BENCHMARK(ContainedFmuDerivative);
BENCHMARK(DerivativeOverDirectInPairs)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(DirectSimulateRow)->Unit(benchmark::kMillisecond);
BENCHMARK(FmuCoSimulationStep)->Unit(benchmark::kMillisecond);
BENCHMARK(FmuCoSimulationKTimesHStep)->Unit(benchmark::kMillisecond);
BENCHMARK(CoSimulationOverDirectInPairs)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- instruction counts under callgrind ------------------------------------

// Each part's calls dumped as a part of its own, named; outside valgrind the
// requests do nothing. The derivatives over the same 1,000 levels, one after
// another, each side warmed up once over them first; the runs once each.
constexpr std::int64_t counted_levels = 1000;
constexpr double derivative_target = 1.2, k_times_h_target = 1.5;

void count(const char* part, const std::function<void()>& work) {
  work();  // once outside the count, as a warm-up
  CALLGRIND_ZERO_STATS;
  work();
  CALLGRIND_DUMP_STATS_AT(part);
}

int count_instructions() {
  Direct direct(fmu());
  auto* m = prepared_model_exchange();
  double q = 0.1;
  bool ok = true;
  count("derivative fmu", [&] {
    for (std::int64_t i = 0; i < counted_levels; ++i) {
      double der = 0.0;
      ok = fmu_derivative(m, level_at(i), der) && ok;
    }
  });
  count("derivative callbacks", [&] {
    for (std::int64_t i = 0; i < counted_levels; ++i)
      benchmark::DoNotOptimize(warm_callbacks_derivative(*direct.tank, level_at(i), q));
  });
  count("derivative cold", [&] {
    for (std::int64_t i = 0; i < counted_levels; ++i)
      benchmark::DoNotOptimize(direct_derivative(*direct.tank, level_at(i)));
  });
  fmu().fmi3().fmi3FreeInstance(m);
  for (auto [part, steps] : {std::pair{"run constant", &fmu_steps}, std::pair{"run k_times_h", &fmu_k_times_h_steps}})
    count(part, [&, steps = steps] {
      auto* cs = prepared_instance();
      ok = steps(cs) && ok;
      fmu().fmi3().fmi3FreeInstance(cs);
    });
  if (!ok) fmt::print(stderr, "error: a call through the FMU failed\n");
  return ok ? 0 : 1;
}

// The summary of those dumps: instructions per derivative and per step, and
// the ratios against their targets.
int instruction_table(const std::filesystem::path& directory) {
  std::map<std::string, double> total;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream in(entry.path());
    std::string line, part;
    double sum = -1;
    static const std::string trigger = "desc: Trigger: Client Request: ", summary = "summary: ";
    while (std::getline(in, line)) {
      if (line.starts_with(trigger)) part = line.substr(trigger.size());
      if (line.starts_with(summary)) sum = std::stod(line.substr(summary.size()));
    }
    if (!part.empty() && sum >= 0) total[part] = sum;
  }
  for (const char* part :
       {"derivative fmu", "derivative callbacks", "derivative cold", "run constant", "run k_times_h"})
    if (!total.contains(part)) {
      fmt::print(stderr, "error: no callgrind dump of '{}' in {}\n", part, directory.string());
      return 1;
    }
  const double per = static_cast<double>(counted_levels), steps = static_cast<double>(rows);
  const double fmu_d = total["derivative fmu"] / per, warm = total["derivative callbacks"] / per,
               cold = total["derivative cold"] / per;
  const double constant = total["run constant"] / steps, k_times_h = total["run k_times_h"] / steps;
  fmt::print(
      "\nInstructions under callgrind\n\n| what | instructions | against | ratio | target "
      "|\n|---|---:|---:|---:|---:|\n");
  fmt::print(
      "| a Model Exchange derivative, against the module's callbacks with a warm Newton | {:.0f} | {:.0f} | {:.3f} "
      "| <= {} |\n",
      fmu_d, warm, fmu_d / warm, derivative_target);
  fmt::print("| (the module's callbacks with a cold Newton, solve_equation0) | {:.0f} | | | |\n", cold);
  fmt::print("| a Co-Simulation step at points k·h, against constant steps of h | {:.0f} | {:.0f} | {:.3f} | <= {} |\n",
             k_times_h, constant, k_times_h / constant, k_times_h_target);
  return fmu_d <= derivative_target * warm && k_times_h <= k_times_h_target * constant ? 0 : 1;
}

}  // namespace

// Google Benchmark's flags, and two of our own: --instructions (run under
// valgrind --tool=callgrind: one dump per part) and --instruction-table=DIR
// (the summary of those dumps; exit status 1 when a target is missed).
int main(int argc, char** argv) {
  constexpr std::string_view table_flag = "--instruction-table=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--instructions") return count_instructions();
    if (arg.starts_with(table_flag)) return instruction_table(std::string(arg.substr(table_flag.size())));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
