#!/usr/bin/env bash
# Installs what is missing, builds what the main job needs (vorsa_main: the
# modules, vorsa, the FMUs and the Python package; the tests and benchmarks
# are scripts/test.sh's), runs the main job, and says where vorsa and the
# Python package are.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh vorsa_main
source scripts/env.sh

# What each module declares (the build's list of modules: name, file,
# installed file), and what one of them computes at one point.
while IFS=$'\t' read -r _ file _; do
  vorsa inspect "$file"
  echo
done <build/default/vorsa-modules.txt
vorsa eval build/default/components/dolvy_module.so --param Sodtok=2 --param g=0.5 --param Sdolvy=2.5 --var 4=1 --var 6=3

# One tank draining to empty: Vorsa.dolvy from level 2 through an opening of
# area 0.01 into nothing, tank area 1, g = 9.81. CSV and plot in
# build/default/main-job/.
out=build/default/main-job
mkdir -p "$out"
vorsa simulate build/default/components/dolvy_module.so \
  --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 \
  --level0 2 --stop-time 100 --output-interval 1 \
  --output-file "$out/drain.csv" --plot "$out/drain.svg"

echo
python=""
[ -n "${VORSA_PYTHON:-}" ] && python=" and the Python package vorsa is in ${PYTHONPATH%%:*}, for $VORSA_PYTHON"
echo "vorsa is $(command -v vorsa)$python; in your shell, 'source scripts/env.sh' puts them on PATH and PYTHONPATH and defines vorsa-python (README.md)."
