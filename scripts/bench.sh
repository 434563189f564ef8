#!/usr/bin/env bash
# Builds the benchmarks with a configure preset's compiler and flags (in
# build/bench-PRESET, tests off) and runs them: every callback against its
# baseline and evaluation over 1, 2, 4 ... threads, then the same pairs'
# instruction counts under callgrind, then vorsa compare beside vorsa check, then the FMU beside the
# direct evaluation and vorsa simulate.
# Prints Markdown tables. The first argument may name the preset (default:
# default, the README's build); the rest go to the timed run, e.g.
#   scripts/bench.sh --preset=gcc-O3 --benchmark_repetitions=9 --benchmark_min_time=0.5
#   scripts/bench.sh --preset=clang --benchmark_filter=callback/dolvy_module --verbose
set -euo pipefail
cd "$(dirname "$0")/.."
preset=default
if [[ $# -gt 0 && $1 == --preset=* ]]; then
  preset=${1#--preset=}
  shift
fi
bash scripts/install-deps.sh
build=build/bench-$preset
# Valgrind 3.19 cannot read the DWARF 5 that Clang 14 writes with -g; version
# 4 describes the same code.
dwarf=()
[[ $preset == clang* ]] && dwarf=(-DCMAKE_C_FLAGS=-gdwarf-4 -DCMAKE_CXX_FLAGS=-gdwarf-4)
cmake --preset "$preset" -B "$build" -DVORSA_BUILD_TESTS=OFF -DVORSA_BUILD_BENCHMARKS=ON "${dwarf[@]}" >/dev/null
cmake --build "$build" --target vorsa_bench vorsa_compare_bench vorsa_fmu_bench vorsa_fmu_export_bench -j6 >/dev/null
bench="$build/bench/vorsa_bench"

# The machine may be shared: its load is printed beside the figures.
echo "Preset $preset; timed on $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), load average $(cut -d' ' -f1-3 /proc/loadavg)"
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

# What the FMU adds to a derivative and a Co-Simulation step, and its
# instruction counts against their targets.
fmu_dumps="$build/callgrind-fmu"
rm -rf "$fmu_dumps"
mkdir -p "$fmu_dumps"
valgrind --tool=callgrind --callgrind-out-file="$fmu_dumps/part" "$build/bench/vorsa_fmu_bench" --instructions \
  >/dev/null 2>"$fmu_dumps/valgrind.log" || { cat "$fmu_dumps/valgrind.log" >&2; exit 1; }
rm -f "$fmu_dumps/valgrind.log"
"$build/bench/vorsa_fmu_bench" --instruction-table="$fmu_dumps"
"$build/bench/vorsa_fmu_bench" --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.3

# vorsa fmu: a whole export, and the archive alone at three deflate levels.
"$build/bench/vorsa_fmu_export_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
