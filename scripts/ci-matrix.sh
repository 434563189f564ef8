#!/usr/bin/env bash
# The whole build matrix, as CI runs it: each configuration builds only what
# it tests.
#
#   gcc         GCC -O2: build everything, every test but the memcheck ones
#   clang       Clang -O2: build everything, every test but memcheck
#   asan        Clang + AddressSanitizer + UndefinedBehaviorSanitizer: every test
#   tsan        Clang + ThreadSanitizer: the tests labelled concurrency
#               (and sanitized)
#   golden      GCC and Clang at -O0 and -O3: modules, generator and the
#               golden-vector test only, tests labelled golden
#               (-O2 is the gcc and clang configurations above)
#   fuzz        libFuzzer on every callback of every module for FUZZ_SECONDS
#               (default 60)
#   memcheck    the memcheck tests of the GCC build, valgrind included
#
#   bash scripts/ci-matrix.sh                 # all of them, in this order
#   bash scripts/ci-matrix.sh asan fuzz       # only these
#
# Prints the time of each step and the total at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(gcc clang asan tsan golden fuzz memcheck)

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

step_gcc() { configure default && build default && run_tests default -LE memcheck; }
step_clang() { configure clang && build clang && run_tests clang -LE memcheck; }
step_asan() { configure asan && build asan && run_tests asan; }
step_tsan() { configure tsan && build tsan && run_tests tsan; }
step_golden() {
  local p
  for p in gcc-O0 gcc-O3 clang-O0 clang-O3; do
    configure "$p" && build "$p" && run_tests "$p" || return 1
  done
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
  case "$s" in
    gcc | clang | asan | tsan | golden | fuzz | memcheck) step "$s" "step_$s" ;;
    *) echo "error: unknown step '$s' (gcc clang asan tsan golden fuzz memcheck)" >&2; exit 2 ;;
  esac
done

echo "==== matrix passed on $jobs cores"
printf '%s\n' "${report[@]}"
printf '%-10s %5d s\n' total $((SECONDS - matrix_start))
