#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

# What each module declares, and what one of them computes at one point.
vorsa=build/default/tools/vorsa/vorsa
for m in dolvy_module dolvy2_module dolvy3_module; do
  "$vorsa" inspect "build/default/components/$m.so"
  echo
done
"$vorsa" eval build/default/components/dolvy_module.so --param Sodtok=2 --param g=0.5 --param Sdolvy=2.5 --var 4=1 --var 6=3
