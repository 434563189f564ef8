#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

# What each module declares (the build's list of modules: name, file,
# installed file), and what one of them computes at one point.
vorsa=build/default/cli/vorsa
while IFS=$'\t' read -r _ file _; do
  "$vorsa" inspect "$file"
  echo
done <build/default/vorsa-modules.txt
"$vorsa" eval build/default/components/dolvy_module.so --param Sodtok=2 --param g=0.5 --param Sdolvy=2.5 --var 4=1 --var 6=3

# One tank draining to empty: Vorsa.dolvy from level 2 through an opening of
# area 0.01 into nothing, tank area 1, g = 9.81. CSV and plot in
# build/default/main-job/.
out=build/default/main-job
mkdir -p "$out"
build/default/cli/vorsa simulate build/default/components/dolvy_module.so \
  --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 \
  --level0 2 --stop-time 100 --output-interval 1 \
  --output-file "$out/drain.csv" --plot "$out/drain.svg"
