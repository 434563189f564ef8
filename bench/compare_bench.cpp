// The default comparison of two modules (vorsa compare: the survey, the
// special table and 100,000 random cases per callback on both sides, each in
// child processes) beside what it must not exceed: every check of vorsa
// check on one module, each in its child process as the command runs them.
// Then the memory of a comparison from 1e5 to 1e8 cases: the peak resident
// memory of the comparing process and of the largest of its children.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "checks.h"
#include "compare.h"
#include "vorsa_module_list.h"

namespace {

void compare_modules(benchmark::State& state, const char* a, const char* b) {
  vorsa::compare::Options options;
  options.seed = 42;
  std::size_t differences = 0;
  for (auto _ : state) {
    const auto report = vorsa::compare::compare_modules(a, b, options);
    differences = report.differences.size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["cases"] = static_cast<double>(options.cases);
  state.counters["differences"] = static_cast<double>(differences);
}

void check_module(benchmark::State& state, const char* module) {
  vorsa::check::CheckContext context;
  context.module = module;
  context.seed = 42;
  for (auto _ : state)
    for (const auto& c : vorsa::check::all_checks())
      benchmark::DoNotOptimize(vorsa::check::run_check(c, context, false));
}

// One comparison of `cases` random cases in a process of its own, so that
// getrusage gives its peak alone: [comparing process, largest child] in KiB,
// the number of differences, and 0 for success.
std::array<long, 4> compare_in_a_process(const char* a, const char* b, std::size_t cases) {
  int fds[2];
  if (::pipe(fds) != 0) return {0, 0, 0, 1};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::array<long, 4> out{0, 0, 0, 1};
    try {
      vorsa::compare::Options options;
      options.seed = 42;
      options.cases = cases;
      out[2] = static_cast<long>(vorsa::compare::compare_modules(a, b, options).differences.size());
      out[3] = 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    out[0] = self.ru_maxrss;
    out[1] = children.ru_maxrss;
    const bool written = ::write(fds[1], out.data(), sizeof out) == static_cast<ssize_t>(sizeof out);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<long, 4> out{0, 0, 0, 1};
  const bool read_whole = pid > 0 && ::read(fds[0], out.data(), sizeof out) == static_cast<ssize_t>(sizeof out);
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  if (!read_whole || !WIFEXITED(status) || WEXITSTATUS(status) != 0) out[3] = 1;
  return out;
}

// A pair that differs in its callbacks' values on most blocks, so that every
// phase runs: the digests, the differing cases in batches, the first cases.
void compare_memory(benchmark::State& state, const char* a, const char* b) {
  const auto cases = static_cast<std::size_t>(state.range(0));
  std::array<long, 4> r{};
  for (auto _ : state) r = compare_in_a_process(a, b, cases);
  if (r[3] != 0) state.SkipWithError("the comparison failed");
  state.counters["cases"] = static_cast<double>(cases);
  state.counters["parent_peak_MiB"] = static_cast<double>(r[0]) / 1024;
  state.counters["child_peak_MiB"] = static_cast<double>(r[1]) / 1024;
  state.counters["differences"] = static_cast<double>(r[2]);
}

// The first module of the list with itself and with the second, and the
// checks on the first.
const char* first = vorsa::module_list::modules[0].built_path;
const char* second = vorsa::module_list::modules[vorsa::module_list::count > 1 ? 1 : 0].built_path;

BENCHMARK_CAPTURE(compare_modules, first_module_with_itself, first, first)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compare_modules, first_module_with_second, first, second)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(check_module, first_module, first)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compare_memory, first_module_with_second, first, second)
    ->RangeMultiplier(10)
    ->Range(100'000, 100'000'000)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
