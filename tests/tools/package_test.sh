#!/usr/bin/env bash
# The packages cpack made (a .deb, a -dbgsym .ddeb and a .tar.gz for each
# component, in PACKAGES) as Debian would have them: stripped, with their
# debug information beside them, a copyright file naming what they carry, a
# changelog, manual pages, a summary of each and the modules in a folder of
# their own. Then both .debs are installed with dpkg into a scratch root
# (its own database, the maintainer scripts run without chroot, nothing
# touches the system), the packaged vorsa and Python package run from there,
# the packages are removed, and nothing may be left.
#   package_test.sh PACKAGES SCRATCH MODULE_LIST [LEAVE_OUT [PYTHON PYTHON_DIR]]
set -euo pipefail
packages=$1
scratch=$2
module_list=$3
# Check ids to leave out (a regular expression): the file rules a sanitizer
# build breaks by design, or nothing.
leave_out=${4:-}
# The interpreter the package vorsa is built for, and its folder under the
# prefix; empty when it is not built.
python=${5:-}
python_dir=${6:-}
[ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
mkdir -p "$scratch"

fail() { echo "FAIL: $*" >&2; exit 1; }

declare -A deb
for component in modules tools; do
  deb[$component]=$(ls "$packages"/vorsa-"$component"_*.deb 2>/dev/null | sed -n 1p)
  [ -f "${deb[$component]}" ] || fail "no .deb for $component in: $(ls "$packages")"
  [ -f "$(ls "$packages"/vorsa-*-"$component".tar.gz 2>/dev/null | sed -n 1p)" ] || fail "no .tar.gz for $component in: $(ls "$packages")"
  [ -f "$(ls "$packages"/vorsa-"$component"-dbgsym_*.ddeb 2>/dev/null | sed -n 1p)" ] ||
    fail "no -dbgsym package for $component in: $(ls "$packages")"
done
version=$(dpkg-deb -f "${deb[tools]}" Version)

# --- What each package holds --------------------------------------------------
for component in modules tools; do
  unpacked=$scratch/unpacked-$component
  dpkg-deb -x "${deb[$component]}" "$unpacked"
  name=vorsa-$component
  [ "$(dpkg-deb -f "${deb[$component]}" Maintainer)" = "Vorsa maintainers <vorsa@example.org>" ] ||
    fail "$name's maintainer is '$(dpkg-deb -f "${deb[$component]}" Maintainer)'"
  # Every ELF file stripped: no symbol table, no debug sections. The debug
  # information of those built here is in the -dbgsym package, under the
  # file's build id; the copies of Debian's libraries the FMUs carry (the
  # files named with a version, lib*.so.N) come stripped, their debug
  # information in Debian's own packages.
  debug_files=$(dpkg -c "$(ls "$packages"/"$name"-dbgsym_*.ddeb)")
  split=0
  while IFS= read -r -d '' f; do
    [ "$(head -c4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ] || continue
    sections=$(readelf -SW "$f")
    ! grep -qE ' \.(symtab|debug_[a-z]+) ' <<<"$sections" || fail "$name: ${f#"$unpacked"} is not stripped"
    case "$(basename "$f")" in lib*.so.[0-9]*) continue ;; esac
    split=$((split + 1))
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    grep -q "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug\$" <<<"$debug_files" ||
      fail "$name-dbgsym has no debug information for ${f#"$unpacked"} (build id '$id')"
  done < <(find "$unpacked" -type f -print0)
  [ "$split" -gt 0 ] || fail "$name has no file whose debug information is in $name-dbgsym"
  # A machine-readable copyright file and a changelog (a native package's).
  doc=$unpacked/usr/share/doc/$name
  [ "$(head -1 "$doc/copyright" 2>/dev/null)" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    fail "$name has no machine-readable $doc/copyright"
  grep -qx 'License: Expat' "$doc/copyright" || fail "$name's copyright file states no licence for its files"
  [ "$(gzip -dc "$doc/changelog.gz" | sed -n 1p)" = "vorsa ($version) unstable; urgency=medium" ] ||
    fail "$name has no changelog of version $version in $doc/changelog.gz"
  # Nothing compiled from Python: postinst compiles, prerm removes.
  [ -z "$(find "$unpacked" -name __pycache__ -o -name '*.pyc')" ] || fail "$name ships compiled Python files"
done

# Two packages, two summaries and two descriptions.
summary() { dpkg-deb -f "$1" Description | sed -n 1p; }
[ "$(summary "${deb[modules]}")" != "$(summary "${deb[tools]}")" ] || fail "both packages are summed up as '$(summary "${deb[tools]}")'"
[ "$(dpkg-deb -f "${deb[modules]}" Description | tail -n +2)" != "$(dpkg-deb -f "${deb[tools]}" Description | tail -n +2)" ] ||
  fail "both packages have the same description"

# The modules, in a folder that holds them and nothing else, which the
# description names.
module_dir=""
while IFS=$'\t' read -r _ _ installed; do
  [ -f "$scratch/unpacked-modules/usr/$installed" ] || fail "the modules package has no usr/$installed"
  module_dir=$(dirname "$installed")
done <"$module_list"
case "$module_dir" in lib | lib64 | lib/*-linux-gnu) fail "the modules are installed in usr/$module_dir among other libraries" ;; esac
[ "$(find "$scratch/unpacked-modules/usr/$module_dir" -mindepth 1 | wc -l)" -eq "$(wc -l <"$module_list")" ] ||
  fail "usr/$module_dir holds more than the modules: $(ls "$scratch/unpacked-modules/usr/$module_dir")"
dpkg-deb -f "${deb[modules]}" Description | grep -F "/usr/$module_dir" >/dev/null || fail "the modules' description does not say where they are"

# The tools' copyright names each library they carry that this project does
# not build (the FMUs' copies of Debian's libraries).
tools=$scratch/unpacked-tools
ours='^(libqelvox\.so|libvemtra_common_foundation_core_util\.so|libvorsa_stand_in_host\.so|vorsa_fmu_runtime\.so)$'
patterns=$(sed -n 's/^Files: *//p' "$tools/usr/share/doc/vorsa-tools/copyright")
while IFS= read -r -d '' f; do
  rel=${f#"$tools/"}
  grep -qE "$ours" <<<"$(basename "$rel")" && continue
  covered=""
  for p in $patterns; do
    # shellcheck disable=SC2053
    [[ $p != '*' && $rel == $p ]] && covered=1
  done
  [ -n "$covered" ] || fail "the tools' copyright file has no paragraph for $rel"
done < <(find "$tools/usr/lib/vorsa" -name '*.so*' -type f -print0)

# A manual page for vorsa and for each subcommand its help lists.
commands=$(env -u LD_LIBRARY_PATH "$tools/usr/bin/vorsa" --help 2>/dev/null | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z0-9-]*\) .*/\1/p' | grep -vx help) ||
  fail "the packaged vorsa cannot run from the unpacked package"
for page in vorsa $(sed 's/^/vorsa-/' <<<"$commands"); do
  file=$tools/usr/share/man/man1/$page.1.gz
  [ -f "$file" ] || fail "no manual page $page(1): $(ls "$tools/usr/share/man/man1" 2>&1)"
  name_line=$(gzip -dc "$file" | sed -n '/^\.SH NAME/{n;p;q}')
  case "$name_line" in "$page \\- "?*) ;; *) fail "$page(1) names itself '$name_line'" ;; esac
done
cmd=$(head -1 <<<"$commands")
first_option=$(env -u LD_LIBRARY_PATH "$tools/usr/bin/vorsa" help "$cmd" | sed -n '/^Options:/,$s/^  *\(--[a-z][a-z-]*\).*/\1/p' | grep -v -- '--help' | sed -n 1p)
[ -z "$first_option" ] || gzip -dc "$tools/usr/share/man/man1/vorsa-$cmd.1.gz" | sed 's/\\-/-/g' | grep -F -- "$first_option" >/dev/null ||
  fail "vorsa-$cmd(1) does not describe $first_option"

# --- Installed, run, removed --------------------------------------------------
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
# Everything dpkg makes of the root before a package is installed, to tell
# apart from what the packages leave.
baseline=$(cd "$root" && find . | sort)
dpkg_root=(dpkg --root="$root" --force-not-root --force-script-chrootless --force-depends --force-bad-path --log=/dev/null)
"${dpkg_root[@]}" -i "${deb[modules]}" "${deb[tools]}" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log" >&2; fail "dpkg -i into $root"; }
prefix=$root/usr

modules=()
while IFS=$'\t' read -r _ _ installed; do
  [ -f "$prefix/$installed" ] || fail "dpkg installed no $installed"
  modules+=("$prefix/$installed")
done <"$module_list"
# The modules package holds the modules and nothing of the stand-in host.
for lib in libqelvox.so libvemtra_common_foundation_core_util.so libvorsa_stand_in_host.so; do
  ! dpkg -c "${deb[modules]}" | grep "/$lib\$" >/dev/null || fail "the modules package holds $lib"
done

cd /
env -u LD_LIBRARY_PATH "$prefix/bin/vorsa" check --cases 16 ${leave_out:+-x "$leave_out"} "${modules[@]}" >"$scratch/check.log" || { cat "$scratch/check.log" >&2; fail "vorsa check on the installed modules"; }
out=$(env -u LD_LIBRARY_PATH "$prefix/bin/vorsa" inspect "${modules[0]}")
grep -q 'qualified name  Vorsa\.' <<<"$out" || fail "inspect printed: $out"
# With a Python interpreter given: the tools package holds the package vorsa
# in the interpreter's path under /usr, compiled by postinst; it finds the
# installed modules and runs one.
if [ -n "$python" ]; then
  site=$prefix/$python_dir
  [ -n "$(find "$site/vorsa/__pycache__" -name '__init__.*.pyc' 2>/dev/null)" ] || fail "postinst did not byte-compile $site/vorsa"
  out=$(env -u LD_LIBRARY_PATH PYTHONPATH="$site" "$python" -c '
import vorsa
paths = vorsa.modules()
print(vorsa.__file__, vorsa.load(next(iter(paths.values()))).declaration.qualified_name)
print(" ".join(sorted(paths.values())))') || fail "the installed Python package: $out"
  case "$(head -1 <<<"$out")" in "$site/vorsa/__init__.py Vorsa."*) ;; *) fail "the installed Python package printed: $out" ;; esac
  [ "$(tail -1 <<<"$out")" = "$(printf '%s\n' "${modules[@]}" | sort | tr '\n' ' ' | sed 's/ $//')" ] ||
    fail "vorsa.modules() gives $(tail -1 <<<"$out"), not the installed modules"
fi

"${dpkg_root[@]}" -r vorsa-tools vorsa-modules >"$scratch/remove.log" 2>&1 || { cat "$scratch/remove.log" >&2; fail "dpkg -r in $root"; }
left=$(comm -13 <(echo "$baseline") <(cd "$root" && find . -path ./var/lib/dpkg -prune -o -print | sort))
[ -z "$left" ] || fail "dpkg -r left behind in $root: $left"
if [ -n "$python" ]; then
  ! env PYTHONPATH="$prefix/$python_dir" "$python" -c 'import vorsa' 2>/dev/null || fail "import vorsa still works after dpkg -r"
fi
echo "packages installed into $root, run and removed: ok"
[ -n "${KEEP_SCRATCH:-}" ] || rm -rf "$scratch"
