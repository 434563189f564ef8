#!/usr/bin/env bash
# Regenerates docs/drain.png, the picture in cli/README.md: Vorsa.dolvy
# draining from level 2 (the main job's tank). With --review it also renders
# a tank of small values, one of large values and one with a negative inflow
# into build/docs-pictures/, to look at before changing the plot.
# Needs a built tree (bash scripts/build.sh) and the SVG renderer
# rsvg-convert, which scripts/install-deps.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
vorsa=build/default/cli/vorsa
module=build/default/components/dolvy_module.so
out=build/docs-pictures
mkdir -p "$out"

picture() {  # NAME ARGS...: simulate, plot, render NAME.png
  local name=$1
  shift
  "$vorsa" simulate "$module" "$@" --output-file "$out/$name.csv" --plot "$out/$name.svg" >/dev/null
  rsvg-convert --background-color=white -w 900 "$out/$name.svg" -o "$out/$name.png"
}

picture drain --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 --level0 2 --stop-time 100 --output-interval 1
cp "$out/drain.png" docs/drain.png
echo "wrote docs/drain.png"

if [[ ${1:-} == --review ]]; then
  picture small --param Sodtok=1e-5 --param Sdolvy=0.01 --param g=9.81 --level0 1e-3 --inflow 1e-8 \
    --stop-time 100 --output-interval 0.01
  picture large --param Sodtok=30 --param Sdolvy=5e4 --param g=9.81 --level0 2e3 --inflow 500 \
    --stop-time 2e4 --output-interval 1e-2
  picture negative --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 --level0 1 --inflow -0.01 \
    --stop-time 100 --output-interval 0.1
  echo "wrote $out/{small,large,negative}.png"
fi
