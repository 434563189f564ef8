#!/usr/bin/env bash
# Installs the build tree into a fresh prefix and runs the installed vorsa on
# the installed modules: vorsa must find the stand-in host through its own
# RUNPATH, and nothing of the stand-in host may sit in P/lib beside the
# modules.
set -euo pipefail
build=$1
prefix=$2
# Check ids to leave out (a regular expression): the file rules a sanitizer
# build breaks by design, or nothing.
leave_out=${3:-}
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }

[ -x "$prefix/bin/vorsa" ] || fail "no $prefix/bin/vorsa"
# Every module of the build's list, where the list says it is installed.
modules=()
while IFS=$'\t' read -r _ _ installed; do
  [ -f "$prefix/$installed" ] || fail "no $prefix/$installed"
  modules+=("$prefix/$installed")
done <"$build/vorsa-modules.txt"
[ "${#modules[@]}" -gt 0 ] || fail "the module list $build/vorsa-modules.txt is empty"
libdir=$(dirname "${modules[0]}")
for lib in libqelvox.so libvemtra_common_foundation_core_util.so libvorsa_stand_in_host.so; do
  [ ! -e "$libdir/$lib" ] || fail "$lib installed in $libdir beside the modules"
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
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/vorsa" inspect "$libdir/dolvy_module.so")
grep -q 'qualified name  Vorsa.dolvy$' <<<"$out" || fail "inspect printed: $out"
set +e
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/vorsa" eval "$libdir/dolvy2_module.so" --param Sodtok=2 --param g=0.5 --param Sdolvy=2.5 --var 5=1 --var 8=3)
status=$?
set -e
[ "$status" -eq 0 ] || fail "eval exited $status: $out"
grep -q 'residual  *-1.25$' <<<"$out" || fail "eval printed: $out"
# Every check of the installed vorsa on every installed module.
env -u LD_LIBRARY_PATH "$prefix/bin/vorsa" check --cases 16 ${leave_out:+-x "$leave_out"} "${modules[@]}" >/dev/null || fail "vorsa check failed on the installed modules"
# The libraries vorsa runs with are the installed ones.
loaded=$(env -u LD_LIBRARY_PATH LD_TRACE_LOADED_OBJECTS=1 "$prefix/bin/vorsa")
for lib in libvorsa_stand_in_host.so libqelvox.so libvemtra_common_foundation_core_util.so; do
  grep -q "$lib => $prefix/\(bin/\.\./\)\?lib/vorsa/stand-in-host/$lib " <<<"$loaded" || fail "loads: $loaded"
done
# The FMUs of every module, both versions, and an FMU made by the installed
# vorsa from the installed FMU binary.
for v in 3 2; do
  n=$(find "$prefix/share/vorsa/fmu/fmi$v" -name '*.fmu' | wc -l)
  [ "$n" -eq "${#modules[@]}" ] || fail "$n FMI $v FMUs installed in $prefix/share/vorsa/fmu/fmi$v"
done
[ -n "$(find "$prefix" -path '*/vorsa/fmu-binaries/vorsa_fmu_runtime.so')" ] || fail "the FMU binary is not installed"
fmu_dir=$(mktemp -d)
env -u LD_LIBRARY_PATH "$prefix/bin/vorsa" fmu "$libdir/dolvy_module.so" --output-file "$fmu_dir/dolvy.fmu" \
  --param Sodtok=0.01 --param Sdolvy=1 --param g=9.81 >/dev/null ||
  fail "the installed vorsa fmu failed"
# Not a pipe into grep -q: under pipefail, unzip killed by SIGPIPE when grep
# stops reading early would fail the test.
listing=$(unzip -Z1 "$fmu_dir/dolvy.fmu") || fail "unzip cannot list the FMU"
grep -qx 'binaries/x86_64-linux/dolvy.so' <<<"$listing" || fail "the FMU has no binary: $listing"
rm -rf "$fmu_dir"
echo "installed into $prefix: ok"
rm -rf "$prefix"
