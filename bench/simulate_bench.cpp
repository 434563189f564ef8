// vorsa simulate's cost per row: a drain of the first module of the list
// (Vorsa.dolvy), its parameters named by its row of the table, written as 1e6 CSV
// rows to a file, beside the same run with the rows dropped, so that the
// difference is the formatting and writing. Counters: rows per second, IDA
// steps, the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "host.h"
#include "integrate.h"
#include "loader.h"
#include "module_expectations.h"
#include "row_output.h"
#include "tank.h"
#include "vorsa_module_list.h"

namespace {

struct Drain {
  vorsa::host::Module module = vorsa::host::Module::open(vorsa::module_list::modules[0].built_path);
  vorsa::host::Declaration declaration = module.declare();
  vorsa::host::ParameterSet parameters = [] {
    const auto* row = vorsa::expected::find(vorsa::module_list::modules[0].name);
    if (row == nullptr) throw std::runtime_error("the first module of the list has no row in module_expectations.h");
    auto name = [row](int position) { return std::string(row->parameters[static_cast<std::size_t>(position)]); };
    vorsa::host::ParameterSet p;
    p.set(name(row->opening_area), 0.01);
    p.set(name(row->gravity), 9.81);
    p.set(name(row->tank_area), 1.0);
    return p;
  }();
  vorsa::tank::Tank tank{declaration, parameters};
  vorsa::tank::SimulationOptions options = [] {
    vorsa::tank::SimulationOptions o;
    o.level0 = 2.0;
    o.inflows = {0.01};
    o.stop_time = 100.0;
    o.output_interval = 1e-4;  // 1e6 rows
    return o;
  }();
};

Drain& drain() {
  static Drain d;
  return d;
}

void report(benchmark::State& state, const vorsa::tank::SimulationResult& r) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(r.rows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["rows"] = static_cast<double>(r.rows);
  state.counters["ida_steps"] = static_cast<double>(r.steps);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void simulate_to_csv_file(benchmark::State& state) {
  auto& d = drain();
  const auto path = std::filesystem::temp_directory_path() / "vorsa_simulate_bench.csv";
  vorsa::tank::SimulationResult r;
  for (auto _ : state) {
    std::ofstream out(path, std::ios::binary);
    vorsa::output::CsvWriter csv(out);
    r = vorsa::tank::simulate(d.tank, d.options, [&](const vorsa::tank::Sample& s) { csv.row(s); });
    csv.finish();
  }
  report(state, r);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
  std::filesystem::remove(path);
}

void simulate_rows_dropped(benchmark::State& state) {
  auto& d = drain();
  vorsa::tank::SimulationResult r;
  double sum = 0.0;
  for (auto _ : state) {
    r = vorsa::tank::simulate(d.tank, d.options, [&](const vorsa::tank::Sample& s) { sum += s.level; });
    benchmark::DoNotOptimize(sum);
  }
  report(state, r);
}

void simulate_plot_reduction(benchmark::State& state) {
  auto& d = drain();
  vorsa::tank::SimulationResult r;
  for (auto _ : state) {
    vorsa::output::PlotReducer reduced(0.0, d.options.output_interval);
    r = vorsa::tank::simulate(d.tank, d.options, [&](const vorsa::tank::Sample& s) { reduced.add(s); });
    benchmark::DoNotOptimize(reduced);
  }
  report(state, r);
}

BENCHMARK(simulate_to_csv_file)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(simulate_rows_dropped)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(simulate_plot_reduction)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
