#!/usr/bin/env bash
# lintian on the .debs cpack made in PACKAGES: no error. Its warnings and
# notes are printed for the log. Skips (77) where lintian is not installed;
# scripts/install-deps.sh installs it.
#   lintian_test.sh PACKAGES
set -euo pipefail
packages=$1
if ! command -v lintian >/dev/null; then
  echo "lintian is not installed (Debian: lintian): not run"
  exit 77
fi
debs=("$packages"/vorsa-modules_*.deb "$packages"/vorsa-tools_*.deb)
for d in "${debs[@]}"; do [ -f "$d" ] || { echo "FAIL: no $d" >&2; exit 1; }; done
# Exit status 2 for an error tag; root is fine for a test.
set +e
out=$(lintian --fail-on error --tag-display-limit 0 --display-info "${debs[@]}" 2>&1)
status=$?
set -e
grep -v '^running with root privileges' <<<"$out" || true
[ "$status" -eq 0 ] || { echo "FAIL: lintian reports errors (exit $status)" >&2; exit 1; }
echo "lintian: no error on ${debs[*]##*/}"
