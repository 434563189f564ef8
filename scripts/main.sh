#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

# One tank draining to empty: Vorsa.dolvy from level 2 through an opening of
# area 0.01 into nothing, tank area 1, g = 9.81. CSV and plot in
# build/default/main-job/.
out=build/default/main-job
mkdir -p "$out"
build/default/tools/vorsa/vorsa simulate build/default/components/dolvy_module.so \
  --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 \
  --level0 2 --stop-time 100 --output-interval 1 \
  --output-file "$out/drain.csv" --plot "$out/drain.svg"
