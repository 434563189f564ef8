#!/usr/bin/env bash
# The whole build matrix, as CI runs it: each configuration builds only what
# it tests. The steps and what each does are the table `steps` below
# (`bash scripts/ci-matrix.sh --list` prints it; docs/build-matrix.md shows it).
#
#   bash scripts/ci-matrix.sh                 # all of them, in this order
#   bash scripts/ci-matrix.sh asan fuzz       # only these
#
# Prints the time of each step and the total at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each step, in the order of a full run, and what it does.
step_table=(
  "gcc the \`default\` preset (GCC -O2): build everything, every test but the label \`memcheck\`"
  "clang the \`clang\` preset: the same with Clang, then \`vorsa compare --any-nan\` of each module's GCC and Clang builds"
  "asan the \`asan\` preset (Clang, ASan + UBSan): every test but the labels \`check\` and \`fmu\`"
  "tsan the \`tsan\` preset (Clang, TSan): the tests labelled \`concurrency\` and \`sanitized\`, but not \`fmu\`"
  "golden \`gcc-O0\`, \`gcc-O3\`, \`clang-O0\`, \`clang-O3\`: the modules, the generator and the golden-vector tests (label \`golden\`; -O2 is the gcc and clang steps), then \`vorsa compare --any-nan\` of each module's -O0 and -O3 builds of each compiler"
  "fuzz the \`fuzz\` preset: libFuzzer on every callback of every module for FUZZ_SECONDS (default 60)"
  "memcheck the tests labelled \`memcheck\` of the \`default\` build, valgrind included"
)
all_steps=()
for row in "${step_table[@]}"; do all_steps+=("${row%% *}"); done

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${step_table[@]}"
  exit 0
fi

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=("${all_steps[@]}")

declare -a report=()
matrix_start=$SECONDS

configure() { cmake --preset "$1" >/dev/null; }
build() { cmake --build --preset "$1" -j "$jobs"; }
run_tests() { local p=$1; shift; ctest --preset "$p" -j "$jobs" "$@"; }

step() {
  local name=$1; shift
  local start=$SECONDS
  echo "==== $name"
  if ! "$@"; then
    echo "==== $name FAILED after $((SECONDS - start)) s"
    exit 1
  fi
  report+=("$(printf '%-10s %5d s' "$name" $((SECONDS - start)))")
}

# vorsa compare (of the default build) on each module of the module lists of
# two build folders. NaN payloads are left out: builds may order the operands
# of an operation where two NaNs meet either way (docs/numerics.md).
compare_builds() {
  local name file other
  configure default && cmake --build --preset default -j "$jobs" --target vorsa || return 1
  while IFS=$'\t' read -r name file _; do
    other=$(awk -F'\t' -v n="$name" '$1 == n { print $2 }' "build/$2/vorsa-modules.txt")
    [ -n "$other" ] || { echo "error: build/$2 has no $name" >&2; return 1; }
    build/default/cli/vorsa compare --any-nan "$file" "$other" || return 1
  done <"build/$1/vorsa-modules.txt"
}

step_gcc() { configure default && build default && run_tests default -LE memcheck; }
step_clang() { configure clang && build clang && run_tests clang -LE memcheck && compare_builds default clang; }
step_asan() { configure asan && build asan && run_tests asan; }
step_tsan() { configure tsan && build tsan && run_tests tsan; }
step_golden() {
  local p
  for p in gcc-O0 gcc-O3 clang-O0 clang-O3; do
    configure "$p" && build "$p" && run_tests "$p" || return 1
  done
  compare_builds gcc-O0 gcc-O3 && compare_builds clang-O0 clang-O3
}
step_fuzz() {
  configure fuzz && build fuzz || return 1
  local dir=build/fuzz/run
  mkdir -p "$dir/corpus" "$dir/artifacts"
  # Any mismatch or sanitizer report stops it, with the input saved under
  # artifacts/ (replay: the fuzzer binary with that file as its argument).
  build/fuzz/tests/callbacks/vorsa_module_fuzzer -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus"
}
step_memcheck() {
  configure default && build default && run_tests default -L memcheck
}

for s in "${steps[@]}"; do
  if [[ " ${all_steps[*]} " == *" $s "* ]]; then
    step "$s" "step_$s"
  else
    echo "error: unknown step '$s' (${all_steps[*]})" >&2
    exit 2
  fi
done

echo "==== matrix passed on $jobs cores"
printf '%s\n' "${report[@]}"
printf '%-10s %5d s\n' total $((SECONDS - matrix_start))
