#!/usr/bin/env bash
# Builds the benchmarks (Release, in build/bench) and runs them: the callbacks
# against their inline baselines and evaluation over 1, 2, 4 ... threads, then
# the same callbacks' instruction counts under callgrind, then vorsa compare
# beside vorsa check. Prints Markdown tables. Arguments go to the timed run, e.g.
#   scripts/bench.sh --benchmark_repetitions=9 --benchmark_min_time=0.5
#   scripts/bench.sh --benchmark_filter=callback/dolvy_module --verbose
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORSA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vorsa_bench vorsa_compare_bench >/dev/null
bench="$build/bench/vorsa_bench"

# The machine may be shared: its load is printed beside the figures.
echo "Timed on $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$bench" "$@"
echo "Load average after the timed run: $(cut -d' ' -f1-3 /proc/loadavg)"

# Instruction counts do not depend on what else the machine is doing.
dumps="$build/callgrind"
rm -rf "$dumps"
mkdir -p "$dumps"
valgrind --tool=callgrind --callgrind-out-file="$dumps/part" "$bench" --instructions >/dev/null 2>"$dumps/valgrind.log" ||
  { cat "$dumps/valgrind.log" >&2; exit 1; }
rm -f "$dumps/valgrind.log"
"$bench" --instruction-table="$dumps"

# The default comparison of two modules against vorsa check on one.
"$build/bench/vorsa_compare_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
