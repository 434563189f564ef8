#!/usr/bin/env bash
# Installs what is missing, then configures the default preset and builds the
# targets given, or everything (the tests and benchmarks too) when none is:
#
#   bash scripts/build.sh              # everything, for scripts/test.sh
#   bash scripts/build.sh vorsa_main   # what the main job needs (scripts/main.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
if [ $# -gt 0 ]; then
  cmake --build --preset default --target "$@"
else
  cmake --build --preset default
fi
