#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and imports the installed
# package vorsa from there: its extension must find the stand-in host through
# its own RUNPATH, relative to itself, and run an installed module.
#   install_test.sh BUILD_DIR PREFIX PYTHON PACKAGE_DIR_UNDER_PREFIX
set -euo pipefail
build=$1
prefix=$2
python=$3
site="$prefix/$4"
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }

for f in __init__.py __init__.pyi _core.pyi py.typed _sweep.py _build.py; do
  [ -f "$site/vorsa/$f" ] || fail "no $site/vorsa/$f"
done
core=$(find "$site/vorsa" -name '_core*.so')
[ -n "$core" ] || fail "no extension under $site/vorsa"
runpath=$(readelf -d "$core" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
case "$runpath" in
  '$ORIGIN/'*) ;;
  *) fail "the installed extension's RUNPATH is '$runpath', not relative to \$ORIGIN" ;;
esac
case "$runpath" in *"$build"*) fail "the installed extension's RUNPATH names the build tree" ;; esac

cd /
out=$(env -u LD_LIBRARY_PATH PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import sys, vorsa
m = vorsa.load(vorsa.modules()["dolvy_module"])
e = m.eval({"Sodtok": 2, "g": 0.5, "Sdolvy": 2.5}, {4: 1, 6: 3})
print(vorsa.__file__, m.path, m.declaration.qualified_name, e.equations[0].methods[3])
')
dolvy=$prefix/$(awk -F'\t' '$1 == "dolvy_module" { print $3 }' "$build/vorsa-modules.txt")
[ "$out" = "$site/vorsa/__init__.py $dolvy Vorsa.dolvy -1.25" ] ||
  fail "the installed package printed: $out"
# vorsa.modules() finds every installed module, under the prefix.
listed=$(env -u LD_LIBRARY_PATH PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import vorsa
print(" ".join(f"{n}={p}" for n, p in vorsa.modules().items()))')
expected=$(cut -f1,3 "$build/vorsa-modules.txt" | sed "s|\t|=$prefix/|" | tr '\n' ' ' | sed 's/ $//')
[ "$listed" = "$expected" ] || fail "vorsa.modules() is '$listed', not '$expected'"
# The libraries the extension runs with are the installed ones.
maps=$(env -u LD_LIBRARY_PATH PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import vorsa
print(open("/proc/self/maps").read())')
for lib in libvorsa_stand_in_host.so libqelvox.so libvemtra_common_foundation_core_util.so; do
  grep -q "$prefix/.*lib/vorsa/stand-in-host/$lib" <<<"$maps" || fail "$lib is not loaded from $prefix"
done
echo "package installed into $site: ok"
rm -rf "$prefix"
