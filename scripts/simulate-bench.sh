#!/usr/bin/env bash
# Builds and runs the benchmark of vorsa simulate (Release, in build/bench):
# a million rows to a CSV file, the same run with the rows dropped, and with
# only the plot's reduction. Arguments go to the benchmark, e.g.
#   scripts/simulate-bench.sh --benchmark_repetitions=5
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORSA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target vorsa_simulate_bench -j6 >/dev/null
echo "Timed on $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%F)"
"$build/bench/vorsa_simulate_bench" "$@"
