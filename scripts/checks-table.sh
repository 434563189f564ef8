#!/usr/bin/env bash
# The table of checks in tools/vorsa/README.md, made from `vorsa check --list`:
# the lines between the two markers are the table and nothing else.
#
#   scripts/checks-table.sh VORSA [README]          rewrites the table
#   scripts/checks-table.sh --check VORSA [README]  exits 1 when it differs
set -euo pipefail
check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
[ $# -ge 1 ] || { echo "usage: $0 [--check] VORSA [README]" >&2; exit 2; }
vorsa=$1
readme=${2:-$(dirname "$0")/../tools/vorsa/README.md}
begin='<!-- checks table: made by scripts/checks-table.sh from `vorsa check --list`; do not edit by hand -->'
end='<!-- end of checks table -->'

list=$("$vorsa" check --list)
[ -n "$list" ] || { echo "error: vorsa check --list printed nothing" >&2; exit 1; }
table=$(printf '| id | what it proves |\n|---|---|\n'; sed -E 's/^([^ ]+) +(.*)$/| `\1` | \2 |/' <<<"$list")

grep -qxF "$begin" "$readme" && grep -qxF "$end" "$readme" || { echo "error: $readme lacks the table's markers" >&2; exit 1; }
current=$(awk -v b="$begin" -v e="$end" '$0 == e { inside = 0 } inside { print } $0 == b { inside = 1 }' "$readme")

if [ "$check" -eq 1 ]; then
  if [ "$current" != "$table" ]; then
    echo "the checks table in $readme differs from vorsa check --list; run scripts/checks-table.sh $vorsa" >&2
    diff <(printf '%s\n' "$current") <(printf '%s\n' "$table") >&2 || true
    exit 1
  fi
  exit 0
fi

# Written beside the README and renamed over it.
tmp=$(mktemp "$readme.XXXXXX")
trap 'rm -f "$tmp"' EXIT
awk -v b="$begin" -v e="$end" -v t="$table" '
  $0 == b { print; print t; skip = 1; next }
  $0 == e { skip = 0 }
  !skip { print }' "$readme" >"$tmp"
chmod --reference="$readme" "$tmp"
mv "$tmp" "$readme"
trap - EXIT
