// How close the callbacks come to their baselines, and how evaluation scales
// over threads.
//
// Every callback is called through the pointer its module registered, as the
// host calls it. Beside it, in the same benchmark and interleaved with it in
// batches, runs its baseline (baseline.cpp): a plain function of another file
// writing the same bytes with the same pow and tox_is_finite calls, called
// through a pointer too, so that the ratio of the two is what the module's
// code costs against the least the host could pay for the same result.
// Batches alternate so that a change of clock speed or a busy neighbour
// weighs on both sides alike. The host functions are the timing host's
// (timing_host/): a plain finite check and plain calloc and free.
//
// At the end a summary table is printed (Markdown); --verbose shows every
// benchmark as it runs.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <sched.h>
#include <time.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "workload.h"

namespace vorsa::bench {
namespace {

using clock_type = std::chrono::steady_clock;
constexpr int batch = 1024;  // calls between two clock readings

double nanoseconds(clock_type::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// The CPU time the calling thread has run: what a thread did, whether or not
// other jobs on the machine took its CPU in between.
double thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Runs `evaluate` and `baseline`, each one batch of calls, alternately; the benchmark's own
// time is the evaluation's, the counters give both per call and their ratio,
// or, on several threads, both as calls per second summed over the threads.
// Keeps the calling thread on the CPU it is running on while it lives: a
// single-threaded pair is not moved between CPUs mid-measurement.
class PinnedToThisCpu {
 public:
  PinnedToThisCpu() {
    const int cpu = sched_getcpu();
    if (cpu < 0 || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedToThisCpu() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  PinnedToThisCpu(const PinnedToThisCpu&) = delete;
  PinnedToThisCpu& operator=(const PinnedToThisCpu&) = delete;

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

template <class Evaluate, class Baseline>
void measure_against_baseline(benchmark::State& state, Evaluate&& evaluate, Baseline&& baseline, bool rates = false) {
  std::optional<PinnedToThisCpu> pin;
  if (!rates) pin.emplace();
  clock_type::duration spent_evaluating{}, spent_baseline{};
  double cpu_evaluating = 0;  // this thread's CPU time, on several threads only
  bool baseline_first = false;
  for (auto _ : state) {
    const auto run_evaluate = [&] {
      const double c0 = rates ? thread_cpu_ns() : 0.0;
      const auto t0 = clock_type::now();
      evaluate();
      const auto spent = clock_type::now() - t0;
      if (rates) cpu_evaluating += thread_cpu_ns() - c0;
      spent_evaluating += spent;
      return spent;
    };
    const auto run_baseline = [&] {
      const auto t0 = clock_type::now();
      baseline();
      spent_baseline += clock_type::now() - t0;
    };
    clock_type::duration spent;
    if (baseline_first) {
      run_baseline();
      spent = run_evaluate();
    } else {
      spent = run_evaluate();
      run_baseline();
    }
    baseline_first = !baseline_first;
    state.SetIterationTime(nanoseconds(spent) * 1e-9);
  }
  const double calls = static_cast<double>(state.iterations()) * batch;
  if (rates) {
    state.counters["evaluations_per_second"] = calls / (nanoseconds(spent_evaluating) * 1e-9);
    state.counters["baseline_per_second"] = calls / (nanoseconds(spent_baseline) * 1e-9);
    state.counters["evaluations_per_cpu_second"] = calls / (cpu_evaluating * 1e-9);
    state.counters["ratio"] = benchmark::Counter(nanoseconds(spent_evaluating) / nanoseconds(spent_baseline),
                                                 benchmark::Counter::kAvgThreads);
    return;
  }
  state.counters["callback_ns"] = nanoseconds(spent_evaluating) / calls;
  state.counters["baseline_ns"] = nanoseconds(spent_baseline) / calls;
  state.counters["ratio"] = nanoseconds(spent_evaluating) / nanoseconds(spent_baseline);
}

// Times a pair in a benchmark.
auto in_benchmark(benchmark::State& state) {
  return [&state](auto&& evaluate, auto&& baseline) { measure_against_baseline(state, evaluate, baseline); };
}

// Times a pair on each of the benchmark's threads, as rates. Every thread
// makes its own block and buffer (the pair's Evaluator).
auto on_threads(benchmark::State& state) {
  return [&state](auto&& evaluate, auto&& baseline) { measure_against_baseline(state, evaluate, baseline, true); };
}

// Counts a pair's instructions under callgrind: each side's calls are dumped
// as a part of their own, named "callback NAME" and "baseline NAME"; outside
// valgrind the requests do nothing.
constexpr int counted_calls = batch;

auto in_callgrind(const std::string& name) {
  return [name](auto&& evaluate, auto&& baseline) {
    const std::string callback_part = "callback " + name, baseline_part = "baseline " + name;
    evaluate();  // once outside the count, as a warm-up
    baseline();
    CALLGRIND_ZERO_STATS;
    evaluate();
    CALLGRIND_DUMP_STATS_AT(callback_part.c_str());
    baseline();
    CALLGRIND_DUMP_STATS_AT(baseline_part.c_str());
  };
}

// Each pair below is handed to `measure`: measure_against_baseline in a
// benchmark, in_callgrind under callgrind. Each side is one batch of calls;
// both get the same input and buffer, call through a pointer, and run in the
// same loop, one function not inlined, so that they differ in the functions
// called and nothing else (not even where the loop's code lies).

[[gnu::noinline]] void call_batch(qel_callback_fn* f, const method_input* input, void* out) {
  for (int i = 0; i < batch; ++i) {
    f(input, out);
    benchmark::ClobberMemory();
  }
}

[[gnu::noinline]] void call_each_batch(const std::vector<qel_callback_fn*>& functions, const method_input* input,
                                       void* out) {
  for (int i = 0; i < batch; ++i) {
    for (qel_callback_fn* f : functions) f(input, out);
    benchmark::ClobberMemory();
  }
}

[[gnu::noinline]] void setup_cleanup_batch(qel_setup_fn* setup, qel_cleanup_fn* cleanup, void* handle) {
  for (int i = 0; i < batch; ++i) {
    cleanup(setup(handle));
    benchmark::ClobberMemory();
  }
}

[[gnu::noinline]] void empty_batch() {
  for (int i = 0; i < batch; ++i) benchmark::ClobberMemory();
}

template <class Measure>
void pair_callback(Measure&& measure, const BenchModule& m, std::size_t site) {
  Evaluator e(m);
  qel_callback_fn* const cb = m.callbacks[site];
  qel_callback_fn* const base = baseline_for(m.info.row).callbacks[site];
  measure([&] { call_batch(cb, &e.input, e.out); }, [&] { call_batch(base, &e.input, e.out); });
}

// A whole group evaluation: every site once, in site order.
template <class Measure>
void pair_group(Measure&& measure, const BenchModule& m) {
  Evaluator e(m);
  const std::vector<qel_callback_fn*> callbacks = m.callbacks;
  const auto& baseline = baseline_for(m.info.row).callbacks;
  const std::vector<qel_callback_fn*> base(std::begin(baseline), std::end(baseline));
  measure([&] { call_each_batch(callbacks, &e.input, e.out); }, [&] { call_each_batch(base, &e.input, e.out); });
}

// What the host pays for any call through a pointer: an empty function of
// another file against nothing at all.
template <class Measure>
void pair_empty_call(Measure&& measure, const BenchModule& m) {
  Evaluator e(m);
  qel_callback_fn* volatile source = empty_callback;
  qel_callback_fn* const cb = source;
  measure([&] { call_batch(cb, &e.input, e.out); }, [] { empty_batch(); });
}

// What the host adds to every call for its floating-point state (an
// InPhase, as Instance::call makes: stmxcsr and fnstcw before, both again
// and a compare after): the empty function called in a phase against the
// same function called bare.
[[gnu::noinline]] void call_kept_batch(qel_callback_fn* f, const method_input* input, void* out) {
  for (int i = 0; i < batch; ++i) {
    const host::InPhase in_callback(host::Phase::callback);
    f(input, out);
    benchmark::ClobberMemory();
  }
}

template <class Measure>
void pair_kept_call(Measure&& measure, const BenchModule& m) {
  Evaluator e(m);
  qel_callback_fn* volatile source = empty_callback;
  qel_callback_fn* const cb = source;
  measure([&] { call_kept_batch(cb, &e.input, e.out); }, [&] { call_batch(cb, &e.input, e.out); });
}

// Setup with cleanup against the baseline's: one tox_calloc, one lookup per
// name with its copy, one tox_free.
template <class Measure>
void pair_setup_cleanup(Measure&& measure, const BenchModule& m) {
  const BaselineModule& base = baseline_for(m.info.row);
  void* const handle = m.parameters.handle();
  std::vector<const char*> names;
  for (const auto& n : m.parameter_names) names.push_back(n.c_str());
  set_baseline_parameter_names(names.data(), names.size());
  measure([&] { setup_cleanup_batch(m.declaration.setup, m.declaration.cleanup, handle); },
          [&] { setup_cleanup_batch(base.setup, base.cleanup, handle); });
}

void count_module(const BenchModule& m) {
  const auto& sites = callback_sites();
  for (std::size_t i = 0; i < sites.size(); ++i)
    pair_callback(in_callgrind(fmt::format("callback/{}/{}", m.info.name, sites[i].name)), m, i);
  pair_group(in_callgrind(fmt::format("group/{}", m.info.name)), m);
  pair_setup_cleanup(in_callgrind(fmt::format("setup_cleanup/{}", m.info.name)), m);
}

// Fails unless every baseline function writes exactly what its callback
// writes, byte for byte and no byte more, and the baseline's setup fills the
// block as the module's does; and unless the modules are bound to the timing
// host, not to the counting stand-in.
void check_baseline(const BenchModule& m) {
  const BaselineModule& base = baseline_for(m.info.row);
  const auto& sites = callback_sites();
  const host::Counters before = host::host().counters();
  Evaluator e(m);
  for (std::size_t i = 0; i < sites.size(); ++i)
    for (const unsigned char fill : {0x5a, 0xa5}) {
      unsigned char from_module[sizeof e.out], from_baseline[sizeof e.out];
      std::memset(from_module, fill, sizeof from_module);
      std::memset(from_baseline, fill, sizeof from_baseline);
      m.callbacks[i](&e.input, from_module);
      base.callbacks[i](&e.input, from_baseline);
      if (std::memcmp(from_module, from_baseline, sizeof from_module) != 0)
        throw std::runtime_error(fmt::format("{}: the baseline of {} writes other bytes", m.info.name, sites[i].name));
    }
  std::vector<const char*> names;
  for (const auto& n : m.parameter_names) names.push_back(n.c_str());
  set_baseline_parameter_names(names.data(), names.size());
  void* const block = base.setup(m.parameters.handle());
  const bool same_block = block && std::memcmp(block, e.instance.block(), 8 * names.size()) == 0;
  base.cleanup(block);
  if (!same_block) throw std::runtime_error(m.info.name + ": the baseline's setup fills another block");
  const host::Counters after = host::host().counters();
  if (after.is_finite_calls != before.is_finite_calls || after.callocs != before.callocs)
    throw std::runtime_error(m.info.name + ": bound to the counting stand-in host, not the timing host");
}

// The file the process's tox_is_finite comes from, which the modules bind to.
std::string finite_check_library() {
  Dl_info info{};
  return dladdr(reinterpret_cast<void*>(&tox_is_finite), &info) && info.dli_fname ? info.dli_fname : "?";
}

// The summary tables: one column per module, one row per callback site plus
// the whole group and setup with cleanup; a row's pattern names its
// benchmark with {} for the module.
std::string table_header(const std::string& extra_columns, const std::string& extra_rule) {
  std::string header = "| callback |", rule = "|---|";
  for (const auto& m : module_infos()) {
    header += fmt::format(" {} |", m.name);
    rule += "---:|";
  }
  return header + extra_columns + "\n" + rule + extra_rule + "\n";
}

std::vector<std::pair<std::string, std::string>> table_rows() {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& site : callback_sites()) rows.emplace_back(site.name, "callback/{}/" + std::string(site.name));
  rows.emplace_back("group evaluation (all 13)", "group/{}");
  rows.emplace_back("setup + cleanup", "setup_cleanup/{}");
  return rows;
}

// 1, 2, 4 ... and the number of CPUs this process may run on.
std::vector<int> thread_counts() {
  cpu_set_t set;
  int cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  std::vector<int> counts;
  for (int n = 1; n < cpus; n *= 2) counts.push_back(n);
  counts.push_back(cpus);
  return counts;
}

double minimum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }
double maximum(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

void register_module(const BenchModule& m) {
  const std::string& name = m.info.name;
  const auto& sites = callback_sites();
  for (std::size_t i = 0; i < sites.size(); ++i)
    benchmark::RegisterBenchmark(fmt::format("callback/{}/{}", name, sites[i].name).c_str(),
                                 [&m, i](benchmark::State& s) { pair_callback(in_benchmark(s), m, i); })
        ->UseManualTime()
        ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark(fmt::format("group/{}", name).c_str(),
                               [&m](benchmark::State& s) { pair_group(in_benchmark(s), m); })
      ->UseManualTime()
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark(fmt::format("setup_cleanup/{}", name).c_str(),
                               [&m](benchmark::State& s) { pair_setup_cleanup(in_benchmark(s), m); })
      ->UseManualTime()
      ->ComputeStatistics("min", minimum);
  // Group evaluations on every thread at once, interleaved with the
  // baseline's on the same threads: both meet the same machine.
  auto* b = benchmark::RegisterBenchmark(fmt::format("throughput/{}", name).c_str(),
                                         [&m](benchmark::State& s) { pair_group(on_threads(s), m); });
  b->UseRealTime()->ComputeStatistics("min", minimum)->ComputeStatistics("max", maximum);
  for (int n : thread_counts()) b->Threads(n);
}

// The targets: every callback within these factors of its baseline, and N
// threads at least this fraction of N times one thread's rate.
constexpr double instruction_target = 1.02, time_target = 1.05, scaling_target = 0.90;

// A figure as a table cell, in bold when it misses its target.
std::string against_target(double v, bool met, const char* format) {
  if (v < 0) return "-";
  const std::string text = fmt::format(fmt::runtime(format), v);
  return met ? text : "**" + text + "**";
}

// Collects the aggregates and prints the summary at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  explicit TableReporter(bool verbose) : verbose_(verbose) {}

  bool ReportContext(const Context& context) override {
    return verbose_ ? ConsoleReporter::ReportContext(context) : true;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) {
        errors_.push_back(r.benchmark_name() + ": " + r.error_message);
        continue;
      }
      const bool single = r.repetitions <= 1;
      if (r.run_type == Run::RT_Aggregate || single) {
        auto& slot = results_[{r.run_name.function_name, r.threads}];
        const std::string statistic = single ? "median" : r.aggregate_name;
        slot[statistic] = r;
        if (single) slot["min"] = r;
        repetitions_ = std::max<std::int64_t>(repetitions_, r.repetitions);
      }
    }
    if (verbose_) ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    if (verbose_) ConsoleReporter::Finalize();
    print_summary(GetOutputStream());
  }

 private:
  using Key = std::pair<std::string, std::int64_t>;

  const Run* find(const std::string& name, std::int64_t threads, const std::string& statistic) const {
    auto it = results_.find({name, threads});
    if (it == results_.end()) return nullptr;
    auto s = it->second.find(statistic);
    return s == it->second.end() ? nullptr : &s->second;
  }

  double counter(const std::string& name, std::int64_t threads, const std::string& statistic,
                 const std::string& c) const {
    const Run* r = find(name, threads, statistic);
    if (!r) return -1.0;
    auto it = r->counters.find(c);
    return it == r->counters.end() ? -1.0 : it->second.value;
  }

  static std::string cell(double v, const char* format = "{:.3f}") {
    return v < 0 ? "-" : fmt::format(fmt::runtime(format), v);
  }

  void print_summary(std::ostream& os) const {
    const auto& modules = module_infos();
    os << fmt::format(
        "\nCallback time / baseline time, median of {} repetitions (the callback's and the baseline's ns per "
        "call in brackets); target <= {:.2f}, misses in bold\n\n",
        repetitions_, time_target);
    os << table_header("", "");
    for (const auto& [label, pattern] : table_rows()) {
      std::string line = fmt::format("| {} |", label);
      for (const auto& m : modules) {
        const std::string name = fmt::format(fmt::runtime(pattern), m.name);
        const double ratio = counter(name, 1, "median", "ratio");
        line += fmt::format(" {} ({} / {}) |", against_target(ratio, ratio <= time_target, "{:.3f}"),
                            cell(counter(name, 1, "median", "callback_ns"), "{:.2f}"),
                            cell(counter(name, 1, "median", "baseline_ns"), "{:.2f}"));
      }
      os << line << '\n';
    }
    const double empty = counter("reference/empty_call", 1, "median", "callback_ns");
    if (empty >= 0)
      os << fmt::format("\nFor reference, an empty function called through a pointer takes {:.2f} ns here.\n", empty);
    const double kept = counter("reference/kept_call", 1, "median", "callback_ns"),
                 bare = counter("reference/kept_call", 1, "median", "baseline_ns");
    if (kept >= 0)
      os << fmt::format(
          "The host's phase around a call, which keeps the floating-point state, makes it {:.2f} ns ({:.2f} ns "
          "more).\n",
          kept, kept - bare);

    os << fmt::format(
        "\nGroup evaluations on N threads at once, each thread with its own block and buffer: efficiency = "
        "rate(N) / (N * rate(1)), median of {} repetitions; target >= {:.2f} by CPU time, misses in bold. Each cell: "
        "callbacks by the wall "
        "clock / the baseline, interleaved with them on the same threads / callbacks by each thread's CPU "
        "time (not lowered by other jobs taking a CPU away, still by jobs sharing its core)\n\n",
        repetitions_, scaling_target);
    std::string header = fmt::format("| threads | {} evaluations/s |", modules[0].name);
    std::string rule = "|---:|---:|";
    for (const auto& m : modules) {
      header += fmt::format(" {} |", m.name);
      rule += "---:|";
    }
    os << header << '\n' << rule << '\n';
    const auto efficiency = [&](const std::string& name, int n, const char* rate, bool judged = false) {
      const double r1 = counter(name, 1, "median", rate), rn = counter(name, n, "median", rate);
      if (r1 <= 0 || rn <= 0) return std::string("-");
      const double e = rn / (n * r1);
      return against_target(e, !judged || e >= scaling_target, "{:.2f}");
    };
    for (int n : thread_counts()) {
      const double rate = counter("throughput/" + modules[0].name, n, "median", "evaluations_per_second");
      std::string line = fmt::format("| {} | {} |", n, rate > 0 ? fmt::format("{:.1f} M", rate * 1e-6) : "-");
      for (const auto& m : modules) {
        const std::string name = "throughput/" + m.name;
        line += fmt::format(" {} / {} / {} |", efficiency(name, n, "evaluations_per_second"),
                            efficiency(name, n, "baseline_per_second"),
                            efficiency(name, n, "evaluations_per_cpu_second", true));
      }
      os << line << '\n';
    }
    for (const auto& e : errors_) os << "error: " << e << '\n';
    os.flush();
  }

  bool verbose_;
  std::int64_t repetitions_ = 1;
  std::map<Key, std::map<std::string, Run>> results_;
  std::vector<std::string> errors_;
};

// The summary of a callgrind run of --instructions: reads every dump in
// `directory` and prints instructions per call and their ratio.
int print_instruction_table(const std::filesystem::path& directory) {
  std::map<std::string, double> per_call;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::ifstream in(entry.path());
    std::string line, part;
    double total = -1;
    static const std::string trigger = "desc: Trigger: Client Request: ";
    static const std::string summary = "summary: ";
    while (std::getline(in, line)) {
      if (line.starts_with(trigger)) part = line.substr(trigger.size());
      if (line.starts_with(summary)) total = std::stod(line.substr(summary.size()));
    }
    if (!part.empty() && total >= 0) per_call[part] = total / counted_calls;
  }
  if (per_call.empty()) {
    fmt::print(stderr, "error: no callgrind dumps with named parts in {}\n", directory.string());
    return 1;
  }
  const auto& modules = module_infos();
  fmt::print(
      "\nInstructions per call under callgrind, callback / baseline (the callback's and the baseline's counts in "
      "brackets); target <= {:.2f}, misses in bold\n\n",
      instruction_target);
  fmt::print("{}", table_header("", ""));
  for (const auto& [label, pattern] : table_rows()) {
    std::string line = fmt::format("| {} |", label);
    for (const auto& m : modules) {
      const std::string name = fmt::format(fmt::runtime(pattern), m.name);
      const auto cb = per_call.find("callback " + name), base = per_call.find("baseline " + name);
      if (cb == per_call.end() || base == per_call.end() || base->second <= 0)
        line += " - |";
      else
        line += fmt::format(" {} ({:.1f} / {:.1f}) |",
                            against_target(cb->second / base->second, cb->second <= instruction_target * base->second,
                                           "{:.3f}"),
                            cb->second, base->second);
    }
    fmt::print("{}\n", line);
  }
  return 0;
}

// The command line: our own flags, and Google Benchmark's with defaults the
// caller can override.
struct CommandLine {
  bool verbose = false, instructions = false;
  std::optional<std::string> check_baseline;  // a module's name: check it against its baseline and stop
  std::vector<char*> benchmark_args;          // for benchmark::Initialize, null-terminated
  int benchmark_count = 0;
};

constexpr std::string_view instruction_table_flag = "--instruction-table=";
constexpr std::string_view check_baseline_flag = "--check-baseline=";

// Reads argv into `line`; an exit status when the command ends here (help,
// the instruction table).
std::optional<int> read_command_line(int argc, char** argv, CommandLine& line) {
  bool has_repetitions = false, has_aggregates = false, has_min_time = false, has_interleaving = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--verbose") {
      line.verbose = true;
      continue;
    }
    if (arg == "--instructions") {
      line.instructions = true;
      continue;
    }
    if (arg.starts_with(check_baseline_flag)) {
      line.check_baseline = std::string(arg.substr(check_baseline_flag.size()));
      continue;
    }
    if (arg.starts_with(instruction_table_flag))
      return print_instruction_table(std::string(arg.substr(instruction_table_flag.size())));
    if (arg == "--help" || arg == "-h") {
      fmt::print(
          "usage: {} [--verbose] [Google Benchmark flags]\n"
          "       {} --instructions          (under valgrind --tool=callgrind: one dump per callback and baseline)\n"
          "       {} --instruction-table=DIR (summary of those dumps)\n"
          "       {} --check-baseline=MODULE (only whether each baseline writes the module's bytes)\n",
          argv[0], argv[0], argv[0], argv[0]);
      return 0;
    }
    has_repetitions = has_repetitions || arg.starts_with("--benchmark_repetitions");
    has_aggregates = has_aggregates || arg.starts_with("--benchmark_report_aggregates_only");
    has_min_time = has_min_time || arg.starts_with("--benchmark_min_time");
    has_interleaving = has_interleaving || arg.starts_with("--benchmark_enable_random_interleaving");
    line.benchmark_args.push_back(argv[i]);
  }
  // Repetitions in random order across all benchmarks: a busy spell of the
  // machine falls on different benchmarks' repetitions, not on all of one.
  static char repetitions_flag[] = "--benchmark_repetitions=7";
  static char interleaving_flag[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates_flag[] = "--benchmark_report_aggregates_only=true";
  static char min_time_flag[] = "--benchmark_min_time=0.1";
  if (!has_repetitions) line.benchmark_args.push_back(repetitions_flag);
  if (!has_aggregates) line.benchmark_args.push_back(aggregates_flag);
  if (!has_min_time) line.benchmark_args.push_back(min_time_flag);
  if (!has_interleaving) line.benchmark_args.push_back(interleaving_flag);
  line.benchmark_count = static_cast<int>(line.benchmark_args.size());
  line.benchmark_args.push_back(nullptr);
  return std::nullopt;
}

// Every module of the list, or the one named `only`, opened, declared and
// held against its baseline.
std::vector<std::unique_ptr<BenchModule>> load_modules(const std::optional<std::string>& only = std::nullopt) {
  std::vector<std::unique_ptr<BenchModule>> loaded;
  if (callback_sites().size() != site_count) throw std::logic_error("the baseline has another number of sites");
  for (const auto& info : module_infos())
    if (!only || info.name == *only) loaded.push_back(std::make_unique<BenchModule>(info));
  if (only && loaded.empty()) throw std::runtime_error(*only + " is not in the module list");
  // Nothing is recorded while measuring: a recorded setup would grow the
  // record on every call.
  vorsa::host::host().set_recording(false);
  for (const auto& m : loaded) check_baseline(*m);
  return loaded;
}

}  // namespace
}  // namespace vorsa::bench

int main(int argc, char** argv) {
  using namespace vorsa::bench;
  CommandLine line;
  if (const auto status = read_command_line(argc, argv, line)) return *status;
  benchmark::Initialize(&line.benchmark_count, line.benchmark_args.data());
  if (benchmark::ReportUnrecognizedArguments(line.benchmark_count, line.benchmark_args.data())) return 2;

  std::vector<std::unique_ptr<BenchModule>> loaded;
  try {
    loaded = load_modules(line.check_baseline);
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
  if (line.check_baseline) {
    fmt::print("{}: every baseline writes the module's bytes, and the setup's block\n", *line.check_baseline);
    return 0;
  }
  if (line.instructions) {
    for (const auto& m : loaded) count_module(*m);
    return 0;
  }
  fmt::print("Host functions: the timing host's tox_is_finite, tox_calloc and tox_free, from {}\n",
             finite_check_library());

  benchmark::RegisterBenchmark("reference/empty_call",
                               [&loaded](benchmark::State& s) { pair_empty_call(in_benchmark(s), *loaded[0]); })
      ->UseManualTime()
      ->ComputeStatistics("min", minimum);
  benchmark::RegisterBenchmark("reference/kept_call",
                               [&loaded](benchmark::State& s) { pair_kept_call(in_benchmark(s), *loaded[0]); })
      ->UseManualTime()
      ->ComputeStatistics("min", minimum);
  for (const auto& m : loaded) register_module(*m);
  TableReporter reporter(line.verbose);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
