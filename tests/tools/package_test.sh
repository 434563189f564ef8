#!/usr/bin/env bash
# Makes the packages of the build tree (cpack: a .deb and a .tar.gz for each
# component), unpacks the .debs into a scratch root with dpkg -x (nothing is
# installed on the system), and runs the packaged vorsa on the packaged
# modules there: the module list says where each must be.
set -euo pipefail
build=$1
scratch=$2
# Check ids to leave out (a regular expression): the file rules a sanitizer
# build breaks by design, or nothing.
leave_out=${3:-}
# The interpreter the package vorsa is built for, and its folder under the
# prefix; empty when it is not built.
python=${4:-}
python_dir=${5:-}
rm -rf "$scratch"
mkdir -p "$scratch/packages" "$scratch/root"

fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
for component in modules tools; do
  debs=("$scratch"/packages/vorsa-"$component"_*.deb)
  [ -f "${debs[0]}" ] || fail "no .deb for $component in: $(ls "$scratch/packages")"
  [ -f "$(ls "$scratch"/packages/vorsa-*-"$component".tar.gz 2>/dev/null | head -1)" ] || fail "no .tar.gz for $component in: $(ls "$scratch/packages")"
  dpkg -x "${debs[0]}" "$scratch/root"
done

prefix=$scratch/root/usr
archive=$(tar -tzf "$(ls "$scratch"/packages/vorsa-*-modules.tar.gz)")
package=$(dpkg -c "$(ls "$scratch"/packages/vorsa-modules_*.deb)")
modules=()
while IFS=$'\t' read -r _ _ installed; do
  [ -f "$prefix/$installed" ] || fail "the modules package has no $installed"
  grep -q "/$installed\$" <<<"$archive" || fail "the modules archive has no $installed"
  modules+=("$prefix/$installed")
done <"$build/vorsa-modules.txt"
# The modules package holds the modules and nothing of the stand-in host.
for lib in libqelvox.so libvemtra_common_foundation_core_util.so libvorsa_stand_in_host.so; do
  ! grep -q "/$lib\$" <<<"$package" || fail "the modules package holds $lib"
done

cd /
env -u LD_LIBRARY_PATH "$prefix/bin/vorsa" check --cases 16 ${leave_out:+-x "$leave_out"} "${modules[@]}" >"$scratch/check.log" || { cat "$scratch/check.log" >&2; fail "vorsa check on the packaged modules"; }
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/vorsa" inspect "${modules[0]}")
grep -q 'qualified name  Vorsa\.' <<<"$out" || fail "inspect printed: $out"
# With a Python interpreter given: the tools package holds the package vorsa
# in the interpreter's path under /usr, and it runs a packaged module.
if [ -n "$python" ]; then
  site=$prefix/$python_dir
  out=$(env -u LD_LIBRARY_PATH PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "$python" -c '
import sys, vorsa
print(vorsa.__file__, vorsa.load(sys.argv[1]).declaration.qualified_name)' "${modules[0]}") ||
    fail "the packaged Python package: $out"
  case "$out" in "$site/vorsa/__init__.py Vorsa."*) ;; *) fail "the packaged Python package printed: $out" ;; esac
fi
echo "packages unpacked into $scratch/root: ok"
rm -rf "$scratch"
