#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and runs the installed vorsa on
# an installed module: vorsa must find the stand-in host through its own
# RUNPATH, and nothing of the stand-in host may sit in P/lib beside the
# modules.
set -euo pipefail
build=$1
prefix=$2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }

[ -x "$prefix/bin/vorsa" ] || fail "no $prefix/bin/vorsa"
for m in dolvy_module dolvy2_module dolvy3_module; do
  [ -f "$prefix/lib/$m.so" ] || fail "no $prefix/lib/$m.so"
done
for lib in libqelvox.so libvemtra_common_foundation_core_util.so libvorsa_stand_in_host.so; do
  [ ! -e "$prefix/lib/$lib" ] || fail "$lib installed in $prefix/lib beside the modules"
  [ -n "$(find "$prefix" -name "$lib")" ] || fail "$lib not installed"
done
runpath=$(readelf -d "$prefix/bin/vorsa" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
case "$runpath" in
  '$ORIGIN/'*) ;;
  *) fail "installed vorsa's RUNPATH is '$runpath', not relative to \$ORIGIN" ;;
esac
case "$runpath" in *"$build"*) fail "installed vorsa's RUNPATH names the build tree" ;; esac

# The installed tool, run from elsewhere, with no library path set.
cd /
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/vorsa" inspect "$prefix/lib/dolvy_module.so")
grep -q 'qualified name  Vorsa.dolvy$' <<<"$out" || fail "inspect printed: $out"
set +e
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/vorsa" eval "$prefix/lib/dolvy2_module.so" --param Sodtok=2 --param g=0.5 --var 5=1 --var 8=3)
status=$?
set -e
[ "$status" -eq 0 ] || fail "eval exited $status: $out"
grep -q 'residual  *-1.25$' <<<"$out" || fail "eval printed: $out"
# The libraries vorsa runs with are the installed ones.
loaded=$(env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 "$prefix/bin/vorsa")
for lib in libvorsa_stand_in_host.so libqelvox.so libvemtra_common_foundation_core_util.so; do
  grep -q "$lib => $prefix/\(bin/\.\./\)\?lib/vorsa/stand-in-host/$lib " <<<"$loaded" || fail "loads: $loaded"
done
echo "installed into $prefix: ok"
rm -rf "$prefix"
