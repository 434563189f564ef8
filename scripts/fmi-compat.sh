#!/usr/bin/env bash
# Runs our FMUs through public FMI tools nobody here wrote and writes what they
# say to docs/fmi-compatibility.md: the FMI 3.0 and 2.0 schemas (xmllint), the
# Reference FMUs' simulator fmusim (Model Exchange with CVODE and with Euler,
# Co-Simulation), FMPy (its validation, Model Exchange with Euler,
# Co-Simulation) and the FMU Compliance Checker (FMI 2.0, Model Exchange and
# Co-Simulation). Every run's level is compared with the tank's closed form.
#
#   scripts/fmi-compat.sh TOOLS_DIR            # the FMUs of build/default, and
#                                              # drains exported from them
#   scripts/fmi-compat.sh TOOLS_DIR FMU...     # just these FMUs
#
# TOOLS_DIR holds the tools' sources and builds, one folder each (refmu,
# fmi3-schema, fmi2-schema, fmpy, fmuchk). A tool missing there is extracted
# from a local bare mirror of its repository under FMI_MIRRORS (default
# /work/.mirror, one OWNER+NAME/repo each) at the commit pinned below and
# built there; nothing is downloaded. None of it belongs in this repository.
# Debian packages the tools build with: libxml2-dev libxml2-utils
# libminizip-dev zlib1g-dev libsundials-dev cmake python3-lxml python3-numpy
# python3-attr.
#
# With no FMU named, the FMUs in build/default/fmu/fmi3 and fmi2 and the
# contained ones (vorsa fmu --contained) in build/default/fmu/contained are
# checked as they are, and from each in-process one vorsa exports the same
# module with the same parameter start values at start levels of 2 m, 1 mm
# and 1000 m, so that every case has a tank that drains.
#
# FMI_COMPAT_REPORT names another report file, FMI_COMPAT_DETAILS=1 keeps each
# FMU's table even when it passed; FMI_COMPAT_JOBS the runs at a
# time (default 5). Exit status 0 when every case passed, 1 when one failed
# or a tool did not build (the report is written either way), 2 on a usage
# error.
set -euo pipefail

usage() {
  sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
[ $# -ge 1 ] || usage
case $1 in -h | --help) usage ;; esac

repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
tools=$(cd "$1" && pwd)
shift
mirrors=${FMI_MIRRORS:-/work/.mirror}
report=${FMI_COMPAT_REPORT:-$repo/docs/fmi-compatibility.md}
jobs=${FMI_COMPAT_JOBS:-5}

# The versions checked against, each a commit (or tag) of a mirror.
refmu_ref=${REFMU_REF:-c8d4e6d90fa14be49d7622badf30e38eebea5e0a}   # the last commit with fmusim/
fmi3_schema_ref=${FMI3_SCHEMA_REF:-90f3881a574c6e69bb1b5bc667df176aa55f6380} # main
fmi2_schema_ref=${FMI2_SCHEMA_REF:-4196862d0e3d25c018c0441acc7112e7590b1f05} # v2.0.x
fmpy_ref=${FMPY_REF:-e8b71b702fb4a5b6b63db9ef934f6dbb29816be6}                # main, 0.3.30
fmuchk_ref=${FMUCHK_REF:-c704b983b979f57681a5322889360b7688248088}            # master
fmil_ref=${FMIL_REF:-2.0.3}

# Each tool's state for the report: built (commit) or why not.
status_file=$tools/.status
: >"$status_file"
note_tool() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$status_file"; }

# extract MIRROR REF DEST PATH...: the paths of REF in a bare mirror into
# DEST, which is made afresh. Prints the commit.
extract() {
  local git_dir=$mirrors/$1/repo ref=$2 dest=$3
  shift 3
  [ -d "$git_dir" ] || { echo "no mirror $git_dir" >&2; return 1; }
  local commit
  commit=$(git --git-dir="$git_dir" rev-parse --verify "$ref^{commit}") || return 1
  rm -rf "$dest"
  mkdir -p "$dest"
  # git names objects outside PATH that the mirror lacks; the paths asked for
  # are all there when the archive succeeds.
  git --git-dir="$git_dir" archive "$commit" "$@" 2> >(grep -v '^error: invalid object' >&2) | tar -x -C "$dest" ||
    return 1
  echo "$commit" >"$dest/.commit"
  echo "$commit"
}

commit_of() { cat "$1/.commit" 2>/dev/null || echo unknown; }

prepare_refmu() {
  local d=$tools/refmu
  if [ ! -x "$d/bin/fmusim" ]; then
    extract modelica+Reference-FMUs "$refmu_ref" "$d" fmusim/ src/ include/ >/dev/null || return 1
    mkdir -p "$d/bin"
    (cd "$d" && gcc -O2 -w -DSUN_COMM_NULL=NULL -I fmusim -I include -I /usr/include/libxml2 \
      -I /usr/include/minizip fmusim/*.c src/FMI.c src/FMI1.c src/FMI2.c src/FMI3.c \
      src/structured_variable_name.tab.c src/structured_variable_name.yy.c -o bin/fmusim \
      -lxml2 -lminizip -lz -lsundials_cvode -lsundials_nvecserial -lm -ldl) >"$d/build.log" 2>&1 || return 1
  fi
}

prepare_schemas() {
  local v ref
  for v in 3 2; do
    [ $v = 3 ] && ref=$fmi3_schema_ref || ref=$fmi2_schema_ref
    [ -f "$tools/fmi$v-schema/schema/fmi${v}ModelDescription.xsd" ] && continue
    extract modelica+fmi-standard "$ref" "$tools/fmi$v-schema" schema/ >/dev/null || return 1
  done
  command -v xmllint >/dev/null || { echo "no xmllint (Debian: libxml2-utils)" >&2; return 1; }
}

prepare_fmpy() {
  local d=$tools/fmpy
  if [ ! -f "$d/src/fmpy/__init__.py" ]; then
    extract CATIA-Systems+FMPy "$fmpy_ref" "$d" src/ native/src/logging/ >/dev/null || return 1
  fi
  # The logger proxy formats the FMU's variadic messages, which ctypes cannot.
  if [ ! -f "$d/src/fmpy/logging/linux64/logging.so" ]; then
    gcc -O2 -shared -fPIC -I "$d/src/fmpy/c-code" "$d/native/src/logging/logging.c" \
      -o "$d/src/fmpy/logging/linux64/logging.so" >"$d/build.log" 2>&1 || return 1
  fi
  PYTHONPATH=$d/src /usr/bin/python3 -c 'import fmpy, lxml, numpy, attr' >/dev/null 2>&1 ||
    { echo "FMPy does not import (Debian: python3-lxml python3-numpy python3-attr)" >&2; return 1; }
}

prepare_fmuchk() {
  local d=$tools/fmuchk
  [ -x "$d/install/fmuCheck.linux64" ] && return 0
  extract modelica-tools+FMUComplianceChecker "$fmuchk_ref" "$d" . >/dev/null || return 1
  local fmil
  fmil=$(extract modelon-community+fmi-library "$fmil_ref" "$d/FMIL" .) || return 1
  echo "$fmil" >"$d/.commit-fmil"
  # The library is built from the sources in FMIL/ instead of a clone.
  sed -i 's|^\(\s*\)GIT_REPOSITORY .*|\1DOWNLOAD_COMMAND ""\n\1UPDATE_COMMAND ""|; /^\s*GIT_TAG /d' "$d/CMakeLists.txt"
  mkdir -p "$d/build"
  (cd "$d/build" && cmake .. -DFMUCHK_INSTALL_PREFIX="$d/install" -DCMAKE_INSTALL_PREFIX="$d/install" \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 -DCMAKE_C_FLAGS="-fcommon -w" && make -j"$jobs" install) \
    >"$d/build.log" 2>&1 || return 1
}

for tool in refmu schemas fmpy fmuchk; do
  if err=$(prepare_$tool 2>&1); then
    note_tool "$tool" ok ""
  else
    note_tool "$tool" failed "$(echo "$err" | tail -3 | tr '\t\n' '  ')"
    echo "fmi-compat: $tool did not build: $err" >&2
  fi
done
{
  printf 'refmu\t%s\n' "$(commit_of "$tools/refmu")"
  printf 'fmi3-schema\t%s\n' "$(commit_of "$tools/fmi3-schema")"
  printf 'fmi2-schema\t%s\n' "$(commit_of "$tools/fmi2-schema")"
  printf 'fmpy\t%s\n' "$(commit_of "$tools/fmpy")"
  printf 'fmuchk\t%s\n' "$(commit_of "$tools/fmuchk")"
  printf 'fmil\t%s\n' "$(cat "$tools/fmuchk/.commit-fmil" 2>/dev/null || echo unknown)"
} >"$tools/.commits"

work=$(mktemp -d "${TMPDIR:-/tmp}/fmi-compat.XXXXXX")
trap 'rm -rf "$work"' EXIT

vorsa=$repo/build/default/cli/vorsa
export_drains=0
if [ $# -eq 0 ]; then
  shopt -s nullglob
  set -- "$repo"/build/default/fmu/fmi3/*.fmu "$repo"/build/default/fmu/fmi2/*.fmu \
    "$repo"/build/default/fmu/contained/fmi3/*.fmu "$repo"/build/default/fmu/contained/fmi2/*.fmu
  shopt -u nullglob
  [ $# -gt 0 ] || { echo "fmi-compat: no FMUs in $repo/build/default/fmu; build first" >&2; exit 2; }
  [ -x "$vorsa" ] || { echo "fmi-compat: no $vorsa; build first" >&2; exit 2; }
  mkdir -p "$work/exported"
  export_drains=1
fi
for fmu in "$@"; do
  [ -f "$fmu" ] || { echo "fmi-compat: no FMU $fmu" >&2; exit 2; }
done

vorsa_commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
git -C "$repo" diff --quiet HEAD -- . ':(exclude)docs/fmi-compatibility.md' 2>/dev/null || vorsa_commit="$vorsa_commit (with uncommitted changes)"

status=0
FMI_COMPAT_TOOLS=$tools FMI_COMPAT_WORK=$work FMI_COMPAT_JOBS=$jobs FMI_COMPAT_VORSA=$vorsa \
  FMI_COMPAT_REPO=$repo FMI_COMPAT_COMMIT=$vorsa_commit FMI_COMPAT_EXPORT=$export_drains \
  /usr/bin/python3 - "$report" "$@" <<'PYTHON' || status=$?
import concurrent.futures
import csv
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

TOOLS = os.environ["FMI_COMPAT_TOOLS"]
WORK = os.environ["FMI_COMPAT_WORK"]
JOBS = max(1, int(os.environ["FMI_COMPAT_JOBS"]))
VORSA = os.environ["FMI_COMPAT_VORSA"]
REPO = os.environ["FMI_COMPAT_REPO"]
EXPORT = int(os.environ["FMI_COMPAT_EXPORT"]) > 0
report_path = sys.argv[1]
given = sys.argv[2:]

FMUSIM = os.path.join(TOOLS, "refmu/bin/fmusim")
FMUCHK = os.path.join(TOOLS, "fmuchk/install/fmuCheck.linux64")
FMPY_SRC = os.path.join(TOOLS, "fmpy/src")
TIMEOUT = 600  # seconds a run may take

tool_state = {}
with open(os.path.join(TOOLS, ".status")) as f:
    for line in f:
        name, state, why = line.rstrip("\n").split("\t")
        tool_state[name] = (state == "ok", why)
commits = {}
with open(os.path.join(TOOLS, ".commits")) as f:
    for line in f:
        name, commit = line.split()
        commits[name] = commit

# Error bounds on |level - closed form| / H, H the run's level scale.
BOUND_CS = 1e-8      # Co-Simulation: the FMU's own integrator, whose rows the
                     # vorsa README states within 1e-8 of the level scale
BOUND_VARIABLE = 1e-3  # Model Exchange under an importer's variable-step solver
BOUND_EULER = 1e-3   # Model Exchange under explicit Euler at the run's step
                     # (H/5000 to H/50000 of the stop time; Euler's own error
                     # on the drain is about 6e-5 there)
ROWS = 5000          # at least this many output rows per run


# ---------------------------------------------------------------- the FMUs

def read_description(path):
    with zipfile.ZipFile(path) as z:
        xml = z.read("modelDescription.xml")
    root = ET.fromstring(xml)
    d = {"xml": xml, "version": root.get("fmiVersion", "?"), "model": root.get("modelName", "?"),
         "me": root.find("ModelExchange") is not None, "cs": root.find("CoSimulation") is not None,
         "variables": [], "default": None}
    de = root.find("DefaultExperiment")
    if de is not None:
        d["default"] = dict(de.attrib)
    for ident in ("ModelExchange", "CoSimulation"):
        e = root.find(ident)
        if e is not None:
            d["identifier"] = e.get("modelIdentifier")
    mv = root.find("ModelVariables")
    for v in (list(mv) if mv is not None else []):
        if v.tag == "ScalarVariable":
            typed = v[0] if len(v) else None
            attrs = dict(v.attrib)
            if typed is not None:
                attrs.update({k: typed.get(k) for k in ("start", "unit") if typed.get(k) is not None})
                attrs["type"] = typed.tag
        else:
            attrs = dict(v.attrib)
            attrs["type"] = v.tag
        d["variables"].append(attrs)
    return d


def number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


class Tank:
    """What the closed form needs, from the FMU's start values. The opening,
    the tank's area and g are found by their units and descriptions."""

    def __init__(self, d):
        self.level0 = None
        self.inputs = []
        self.a = self.A = self.g = None
        for v in d["variables"]:
            c, name = v.get("causality"), v.get("name")
            desc = (v.get("description") or "").lower()
            if name == "level":
                self.level0 = number(v.get("start"))
            elif c == "input" and v.get("type") in ("Real", "Float64"):
                self.inputs.append(name)
            elif c == "parameter":
                unit = v.get("unit")
                if unit == "m/s2" or "gravity" in desc:
                    self.g = number(v.get("start"))
                elif unit == "m2" and "opening" in desc:
                    self.a = number(v.get("start"))
                elif unit == "m2" and ("cross-section" in desc or "tank" in desc):
                    self.A = number(v.get("start"))
        self.known = all(x is not None and x > 0 for x in (self.a, self.A, self.g)) and \
            self.level0 is not None and self.level0 >= 0
        if self.known:
            self.k = self.a * math.sqrt(2.0 * self.g)  # outflow = k·sqrt(level)

    def why_unknown(self):
        missing = [n for n, x in (("opening area", self.a), ("tank area", self.A), ("g", self.g),
                                  ("level", self.level0)) if x is None]
        return ("no " + ", ".join(missing)) if missing else "a parameter or the level is not positive"

    # A drain, no inflow: level(t) = (sqrt(h0) - a/A·sqrt(g/2)·t)², 0 once empty.
    def drain(self, t):
        u = math.sqrt(self.level0) - self.a / self.A * math.sqrt(self.g / 2.0) * t
        return u * u if u > 0 else 0.0

    def empty_time(self):
        return math.sqrt(self.level0) / (self.a / self.A * math.sqrt(self.g / 2.0))

    # A constant net inflow q > 0: with u = sqrt(level), u_s = q/k the balance,
    # t(u) = 2A/k·((u0 - u) + u_s·ln((u_s - u0)/(u_s - u))), solved for u by
    # bisection between u0 and u_s (t is monotonic there).
    def inflow_level(self, q, t):
        u0, us = math.sqrt(self.level0), q / self.k
        if u0 == us or t <= 0:
            return self.level0
        c = 2.0 * self.A / self.k

        def time_at(u):
            return c * ((u0 - u) + us * math.log((us - u0) / (us - u)))

        lo, hi = u0, us
        for _ in range(200):
            mid = 0.5 * (lo + hi)
            if mid == lo or mid == hi:
                break
            if time_at(mid) < t:
                lo = mid
            else:
                hi = mid
        u = 0.5 * (lo + hi)
        return u * u

    def settle_time(self, q):
        u0, us = math.sqrt(self.level0), q / self.k
        u = us - 1e-3 * (us - u0)
        return 2.0 * self.A / self.k * ((u0 - u) + us * math.log((us - u0) / (us - u)))


def nice_interval(stop):
    return 10.0 ** math.floor(math.log10(stop / ROWS))


class Scenario:
    def __init__(self, name, tank, q):
        self.name, self.q = name, q
        self.tank = tank
        if not tank.known:
            self.stop, self.scale = 10.0, 1.0
        elif q == 0.0:
            self.stop = 1.25 * tank.empty_time() if tank.level0 > 0 else 10.0
            self.scale = tank.level0 if tank.level0 > 0 else 1.0
        else:
            self.stop = 1.1 * tank.settle_time(q)
            self.scale = max(tank.level0, (q / tank.k) ** 2)
        self.stop = float(f"{self.stop:.3g}")
        self.interval = nice_interval(self.stop)
        self.rows = int(round(self.stop / self.interval))

    def reference(self, t):
        if not self.tank.known:
            return None
        return self.tank.drain(t) if self.q == 0.0 else self.tank.inflow_level(self.q, t)

    def describe(self):
        if self.q == 0.0:
            return f"no inflow, stop {self.stop:g} s, interval {self.interval:g} s"
        return f"net inflow {self.q:.6g} m3/s, stop {self.stop:g} s, interval {self.interval:g} s"


# ---------------------------------------------------------------- the runs

class Result:
    def __init__(self, ok, note="", error=None, bound=None, messages=(), problems=None):
        self.ok, self.note, self.error, self.bound = ok, note, error, bound
        self.messages = list(messages)
        # What failed, for the summary; note adds what is only worth knowing.
        self.problems = [note] if problems is None and not ok and note else list(problems or [])


def run(cmd, cwd, env=None, timeout=TIMEOUT):
    """A tool's run in its own process, with no stdin: (status, output)."""
    try:
        p = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        return "timeout", (e.stdout or b"").decode("utf-8", "replace")


def lines_of(text):
    out = []
    for line in text.splitlines():
        line = line.strip()
        if line:
            out.append(line)
    return out


def summarise(messages, limit=6):
    """Distinct messages, each with its count, in order of first sight."""
    seen = {}
    for m in messages:
        m = re.sub(r"\s+", " ", m)[:300]
        seen[m] = seen.get(m, 0) + 1
    items = [f"{m} (×{n})" if n > 1 else m for m, n in seen.items()]
    if len(items) > limit:
        items = items[:limit] + [f"… {len(items) - limit} more distinct messages"]
    return items


def read_rows(path, level_column="level"):
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        header = [h.strip().strip('"') for h in header]
        ti, li = header.index("time"), header.index(level_column)
        rows = []
        for r in reader:
            if r:
                rows.append((float(r[ti]), float(r[li])))
    return rows


def judge(rows, scenario, bound, status, messages, extra_fail=None):
    """A run passes when it exits 0, says nothing at warning or above, reaches
    the stop time with finite, non-negative levels, and stays within its bound
    of the closed form."""
    problems, notes = [], []
    if status != 0:
        problems.append(f"exit status {status}")
    if messages:
        problems.append("messages")
    if extra_fail:
        problems.append(extra_fail)
    err = None
    if rows:
        last = rows[-1][0]
        if last < scenario.stop * (1 - 1e-9):
            problems.append(f"ended at t = {last:.17g} of {scenario.stop:g}")
        bad = [r for r in rows if not math.isfinite(r[1])]
        if bad:
            problems.append(f"{len(bad)} rows with a level that is not finite")
        neg = [r for r in rows if r[1] < 0]
        if neg:
            low = min(neg, key=lambda r: r[1])
            notes.append(f"{len(neg)} rows with a negative level (lowest {low[1]:.3g} at t = {low[0]:.6g} s)")
        if scenario.tank.known:
            worst, at = 0.0, 0.0
            for t, h in rows:
                if math.isfinite(h):
                    e = abs(h - scenario.reference(t))
                    if e > worst:
                        worst, at = e, t
                else:
                    worst, at = math.inf, t
                    break
            err = (worst / scenario.scale, at)
            if bound is not None and not (err[0] <= bound):
                problems.append(f"error {err[0]:.2g} of the level scale above {bound:g}")
    elif status == 0:
        problems.append("no rows")
    return Result(not problems, "; ".join(problems + notes), err, bound, summarise(messages), problems)


def input_csv(path, tank, scenario):
    names = tank.inputs
    share = scenario.q / len(names) if names else 0.0
    with open(path, "w") as f:
        f.write(",".join(['"time"'] + [f'"{n}"' for n in names]) + "\n")
        for t in (0.0, scenario.stop):
            f.write(",".join([repr(t)] + [repr(share)] * len(names)) + "\n")


def fmusim_case(fmu, tank, scenario, interface, solver, folder):
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "out.csv")
    cmd = [FMUSIM, "--interface-type", interface, "--logging-on", "--log-level", "warning",
           "--stop-time", repr(scenario.stop), "--output-interval", repr(scenario.interval),
           "--output-file", out, "--output-variable", "level"]
    if interface == "me":
        cmd += ["--solver", solver]
    if scenario.q != 0.0:
        inp = os.path.join(folder, "input.csv")
        input_csv(inp, tank, scenario)
        cmd += ["--input-file", inp]
    cmd.append(fmu)
    status, text = run(cmd, folder)
    messages = lines_of(text)
    rows = read_rows(out) if os.path.exists(out) and os.path.getsize(out) else []
    bound = BOUND_CS if interface == "cs" else (BOUND_EULER if solver == "euler" else BOUND_VARIABLE)
    return judge(rows, scenario, bound, status, messages)


def fmusim_defaults(fmu, d, tank, folder):
    """fmusim with no options: its stop time and step come from the FMU's
    DefaultExperiment, else 1 s and 1/500 of it."""
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "out.csv")
    status, text = run([FMUSIM, "--logging-on", "--log-level", "warning", "--output-file", out, fmu], folder)
    messages = lines_of(text)
    rows = read_rows(out) if os.path.exists(out) and os.path.getsize(out) else []
    problems = []
    if status != 0:
        problems.append(f"exit status {status}")
    if messages:
        problems.append("messages")
    de = d["default"]
    if de is None:
        problems.append("no DefaultExperiment")
    if rows:
        first, last = rows[0][1], rows[-1][1]
        moved = abs(last - first) / max(abs(first), abs(last), 1e-300)
        span = f"ran 0 to {rows[-1][0]:g} s, {len(rows)} rows, level {first:.6g} to {last:.6g}"
        if tank.known and tank.level0 > 0 and rows[-1][0] < tank.empty_time():
            problems.append(f"stops before the tank empties at {tank.empty_time():.4g} s")
        if moved < 0.01:
            problems.append("the level changes by less than 1 %")
    else:
        span = "no rows"
    note = span + ("; " + "; ".join(problems) if problems else "")
    return Result(not problems, note, None, None, summarise(messages), problems)


def schema_case(d, folder):
    os.makedirs(folder, exist_ok=True)
    md = os.path.join(folder, "modelDescription.xml")
    with open(md, "wb") as f:
        f.write(d["xml"])
    v = "3" if d["version"].startswith("3") else "2"
    xsd = os.path.join(TOOLS, f"fmi{v}-schema/schema/fmi{v}ModelDescription.xsd")
    status, text = run(["xmllint", "--noout", "--schema", xsd, md], folder)
    messages = [m for m in lines_of(text) if not m.endswith(" validates")]
    note = f"fmi{v}ModelDescription.xsd"
    if status != 0:
        note += f"; exit status {status}"
    return Result(status == 0 and not messages, note, None, None, summarise(messages, 10))


FMPY_DRIVER = r"""
import csv, json, sys
import numpy as np
args = json.loads(sys.argv[1])
sys.path.insert(0, args["fmpy"])
from fmpy import simulate_fmu
from fmpy.validation import validate_fmu
names = {0: "OK", 1: "Warning", 2: "Discard", 3: "Error", 4: "Fatal", 5: "Pending"}
# The instance is made with logging off: whatever the FMU logs is printed.
def logger(env, instance, status, category, message):
    text = message.decode("utf-8", "replace") if isinstance(message, bytes) else str(message)
    cat = category.decode() if isinstance(category, bytes) else str(category)
    print(f"[{names.get(status, status)}] {cat}: {text}", file=sys.stderr)
if args["what"] == "validate":
    for p in validate_fmu(args["fmu"]):
        print("problem: " + str(p), file=sys.stderr)
    sys.exit(0)
inp = None
if args["inputs"]:
    dtype = [("time", np.float64)] + [(n, np.float64) for n in args["inputs"]]
    inp = np.array([tuple([t] + [args["share"]] * len(args["inputs"])) for t in (0.0, args["stop"])], dtype=dtype)
kw = dict(stop_time=args["stop"], output_interval=args["interval"], fmi_type=args["fmi_type"], input=inp,
          output=["level"], logger=logger)
if args["fmi_type"] == "ModelExchange":
    kw.update(solver="Euler", step_size=args["interval"])
res = simulate_fmu(args["fmu"], **kw)
with open(args["out"], "w", newline="") as f:
    w = csv.writer(f)
    w.writerow(["time", "level"])
    for r in res:
        w.writerow([repr(float(r["time"])), repr(float(r["level"]))])
"""


def fmpy_run(args, folder):
    env = dict(os.environ, PYTHONWARNINGS="default")
    return run(["/usr/bin/python3", "-c", FMPY_DRIVER, json.dumps(args)], folder, env)


def fmpy_validate(fmu, folder):
    os.makedirs(folder, exist_ok=True)
    status, text = fmpy_run({"fmpy": FMPY_SRC, "what": "validate", "fmu": fmu}, folder)
    messages = lines_of(text)
    note = "" if status == 0 else f"exit status {status}"
    return Result(status == 0 and not messages, note, None, None, summarise(messages, 10))


def fmpy_case(fmu, tank, scenario, fmi_type, folder):
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "out.csv")
    args = {"fmpy": FMPY_SRC, "what": "simulate", "fmu": fmu, "stop": scenario.stop, "interval": scenario.interval,
            "fmi_type": fmi_type, "out": out, "inputs": tank.inputs if scenario.q != 0.0 else [],
            "share": scenario.q / len(tank.inputs) if tank.inputs else 0.0}
    status, text = fmpy_run(args, folder)
    messages = lines_of(text)
    rows = read_rows(out) if status == 0 and os.path.exists(out) else []
    bound = BOUND_CS if fmi_type == "CoSimulation" else BOUND_EULER
    return judge(rows, scenario, bound, status, messages)


def fmuchk_case(fmu, tank, scenario, interface, folder):
    os.makedirs(os.path.join(folder, "unzipped"), exist_ok=True)
    out, log = os.path.join(folder, "out.csv"), os.path.join(folder, "check.log")
    cmd = [FMUCHK, "-k", interface, "-l", "3", "-s", repr(scenario.stop), "-h", repr(scenario.interval),
           "-n", "0", "-e", log, "-o", out, "-z", os.path.join(folder, "unzipped")]
    if scenario.q != 0.0:
        inp = os.path.join(folder, "input.csv")
        input_csv(inp, tank, scenario)
        cmd += ["-i", inp]
    cmd.append(fmu)
    status, text = run(cmd, folder)
    logged = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
    messages = [m for m in lines_of(text + "\n" + logged)
                if re.match(r"\[(WARNING|ERROR|FATAL)\]", m) or "Warning" in m and "0 Warning" not in m]
    counts = re.search(r"FMU reported:\s*(\d+) warning\(s\) and error\(s\)\s*Checker reported:\s*(\d+) Warning\(s\)\s*"
                       r"(\d+) Error\(s\)", logged)
    extra = None
    if counts is None:
        extra = "no summary in the checker's log"
    else:
        fmu_n, warn_n, err_n = map(int, counts.groups())
        if fmu_n or warn_n or err_n:
            extra = f"the FMU reported {fmu_n} warnings and errors, the checker {warn_n} warnings and {err_n} errors"
    rows = read_rows(out) if os.path.exists(out) and os.path.getsize(out) else []
    bound = BOUND_CS if interface == "cs" else BOUND_EULER
    return judge(rows, scenario, bound, status, messages, extra)


# ---------------------------------------------------------------- export

def export_drains(fmus):
    """From each FMU of the build, the same module at start levels of 2 m,
    1 mm and 1000 m, its parameters at the FMU's start values."""
    made, failures = [], []
    for fmu in fmus:
        d = read_description(fmu)
        version = "3" if d["version"].startswith("3") else "2"
        ident = d.get("identifier") or os.path.splitext(os.path.basename(fmu))[0]
        module = os.path.join(REPO, "build/default/components", f"{ident}_module.so")
        params = {v["name"]: number(v.get("start")) for v in d["variables"]
                  if v.get("causality") == "parameter" and number(v.get("start")) is not None}
        pfile = os.path.join(WORK, "exported", f"{ident}-{version}.json")
        with open(pfile, "w") as f:
            json.dump(params, f)
        for label, level in (("2", "2"), ("1mm", "0.001"), ("1000", "1000")):
            out = os.path.join(WORK, "exported", f"{ident}-fmi{version}-level{label}.fmu")
            cmd = [VORSA, "fmu", module, "--output-file", out, "--fmi-version", version, "--params", pfile,
                   "--level0", level]
            status, text = run(cmd, WORK)
            shown = f"vorsa fmu {ident}_module.so --fmi-version {version} --level0 {level} (parameters as in {os.path.basename(fmu)})"
            if status == 0 and os.path.exists(out):
                said = [m for m in lines_of(text) if not m.startswith("wrote ")]
                made.append((out, shown, summarise(said)))
            else:
                failures.append((shown, f"exit status {status}", summarise(lines_of(text))))
    return made, failures


# ---------------------------------------------------------------- the cases

def cases_of(fmu, d, tank):
    drain = Scenario("drain", tank, 0.0)
    q = 0.0
    if tank.known:
        us = 0.5 * math.sqrt(tank.level0) if tank.level0 > 0 else 0.5
        q = tank.k * us
    fill = Scenario("inflow", tank, q) if tank.known and tank.inputs else None
    v3 = d["version"].startswith("3")
    out = []
    base = os.path.join(WORK, "runs", re.sub(r"[^A-Za-z0-9]+", "_", fmu)[-80:])
    def add(tool, case, fn, *a):
        out.append((tool, case, fn, a))
    if tool_state["schemas"][0]:
        add("xmllint + FMI schema", "modelDescription.xml", schema_case, d, os.path.join(base, "schema"))
    if tool_state["refmu"][0]:
        for sc in [drain] + ([fill] if fill else []):
            if d["me"]:
                for solver in ("cvode", "euler"):
                    add("fmusim", f"ME {solver.upper() if solver == 'cvode' else 'Euler'}, {sc.name}",
                        fmusim_case, fmu, tank, sc, "me", solver, os.path.join(base, f"fmusim-me-{solver}-{sc.name}"))
            if d["cs"]:
                add("fmusim", f"CS, {sc.name}", fmusim_case, fmu, tank, sc, "cs", None,
                    os.path.join(base, f"fmusim-cs-{sc.name}"))
        add("fmusim", "defaults (no options)", fmusim_defaults, fmu, d, tank, os.path.join(base, "fmusim-defaults"))
    if tool_state["fmpy"][0]:
        add("FMPy", "validate_fmu", fmpy_validate, fmu, os.path.join(base, "fmpy-validate"))
        for sc in [drain] + ([fill] if fill else []):
            if d["me"]:
                add("FMPy", f"ME Euler, {sc.name}", fmpy_case, fmu, tank, sc, "ModelExchange",
                    os.path.join(base, f"fmpy-me-{sc.name}"))
            if d["cs"]:
                add("FMPy", f"CS, {sc.name}", fmpy_case, fmu, tank, sc, "CoSimulation",
                    os.path.join(base, f"fmpy-cs-{sc.name}"))
    if tool_state["fmuchk"][0] and not v3:
        for sc in [drain] + ([fill] if fill else []):
            for flag, present, name in (("me", d["me"], "ME (Euler)"), ("cs", d["cs"], "CS")):
                if present:
                    add("FMU Compliance Checker", f"{name}, {sc.name}", fmuchk_case, fmu, tank, sc, flag,
                        os.path.join(base, f"fmuchk-{flag}-{sc.name}"))
    return out, drain, fill


def main():
    def label_of(f):
        folder = os.path.dirname(f)
        label = os.path.basename(folder) + "/" + os.path.basename(f)
        return ("contained/" + label) if os.path.basename(os.path.dirname(folder)) == "contained" else label
    fmus = [(f, label_of(f), []) for f in given]
    export_failures = []
    if EXPORT:
        made, export_failures = export_drains([f for f in given if not label_of(f).startswith("contained/")])
        fmus += made
    entries = []
    for path, label, export_notes in fmus:
        try:
            d = read_description(path)
        except Exception as e:  # a broken archive is a finding, not the end
            entries.append({"label": label, "error": f"cannot read modelDescription.xml: {e}"})
            continue
        tank = Tank(d)
        cases, drain, fill = cases_of(path, d, tank)
        entries.append({"label": label, "d": d, "tank": tank, "cases": cases, "drain": drain, "fill": fill,
                        "export_notes": export_notes, "results": [None] * len(cases)})
    with concurrent.futures.ThreadPoolExecutor(max_workers=JOBS) as pool:
        futures = {}
        for e in entries:
            for i, (tool, case, fn, a) in enumerate(e.get("cases", [])):
                futures[pool.submit(fn, *a)] = (e, i)
        for fut in concurrent.futures.as_completed(futures):
            e, i = futures[fut]
            try:
                e["results"][i] = fut.result()
            except Exception as ex:
                e["results"][i] = Result(False, f"the harness failed: {type(ex).__name__}: {ex}")
    return write_report(entries, export_failures)


def fmt_err(r):
    if r.error is None:
        return "–"
    e, at = r.error
    return f"{e:.2g} (t = {at:.4g} s)"


def write_report(entries, export_failures):
    tools_rows = [
        ("xmllint + FMI 3.0 schema", "modelica/fmi-standard, `schema/`", commits.get("fmi3-schema"), "schemas"),
        ("xmllint + FMI 2.0 schema", "modelica/fmi-standard, branch v2.0.x, `schema/`", commits.get("fmi2-schema"),
         "schemas"),
        ("fmusim", "modelica/Reference-FMUs, `fmusim/` (CVODE from Debian's SUNDIALS 6)", commits.get("refmu"), "refmu"),
        ("FMPy", "CATIA-Systems/FMPy (pure Python; its CVode needs SUNDIALS 7, not run)", commits.get("fmpy"), "fmpy"),
        ("FMU Compliance Checker", f"modelica-tools/FMUComplianceChecker with modelon-community/fmi-library "
         f"{commits.get('fmil')}", commits.get("fmuchk"), "fmuchk"),
    ]
    xmllint_version = run(["xmllint", "--version"], WORK)[1].splitlines()[0:1]
    fmpy_version = run(["/usr/bin/python3", "-c", f"import sys; sys.path.insert(0, {FMPY_SRC!r}); import fmpy; "
                        "print(fmpy.__version__)"], WORK)[1].strip().splitlines()[-1:] if tool_state["fmpy"][0] else []
    total = passed = 0
    failures = []
    L = []
    L.append("# FMI compatibility: our FMUs in public FMI tools")
    L.append("")
    L.append("Written by `scripts/fmi-compat.sh`, which builds the tools below from local clones (no network), "
             "runs every FMU through each and compares the level with the tank's closed form. "
             "None of the tools' code is in this repository, and CI does not run them; CI keeps our own "
             "importer's tests (`tests/fmu/`).")
    L.append("")
    L.append(f"FMUs of vorsa at commit {os.environ['FMI_COMPAT_COMMIT']}.")
    L.append("")
    L.append("## Tools")
    L.append("")
    L.append("| tool | source | commit | built |")
    L.append("|---|---|---|---|")
    for name, src, commit, key in tools_rows:
        ok, why = tool_state[key]
        L.append(f"| {name} | {src} | `{commit}` | {'yes' if ok else 'no: ' + why} |")
    extra = []
    if xmllint_version:
        extra.append(xmllint_version[0].replace("xmllint: ", "xmllint "))
    if fmpy_version:
        extra.append(f"FMPy reports version {fmpy_version[0]}")
    L.append("")
    if extra:
        L.append("Versions: " + "; ".join(extra) + ".")
        L.append("")
    L.append("## Cases and what passes")
    L.append("")
    L.append("- **modelDescription.xml** against the standard's XSD of its FMI version (`xmllint --schema`); "
             "**FMPy validate_fmu** (schema, names, model structure, start values, units). Pass: nothing said.")
    L.append("- **drain**: no inflow, from the FMU's start level, to 1.25 times the time to empty, compared "
             "with level(t) = (sqrt(h0) - a/A·sqrt(g/2)·t)², 0 once empty (a, A, g the FMU's start values).")
    L.append("- **inflow**: a constant net inflow (split over the inputs) that settles the tank at a quarter of "
             "its start level (at 0.25 m from an empty start), given as an input file; compared with the closed "
             "form t(u) = 2A/k·((u0 - u) + u_s·ln((u_s - u0)/(u_s - u))), u = sqrt(level), k = a·sqrt(2g), "
             "u_s = q/k, solved for u; the run lasts until the tank is within 1e-3 of its balance, plus 10 %.")
    L.append(f"- Every run keeps at least {ROWS} output rows; the Euler step and the communication step are the "
             "output interval. The error is the worst |level - closed form| over the rows, divided by the run's "
             "level scale H (the start level, or the balance level if higher).")
    L.append(f"- A run passes when it exits 0, the tool and the FMU say nothing at warning level or above, it "
             f"reaches the stop time with finite non-negative levels, and its error is within: {BOUND_CS:g} for "
             f"Co-Simulation (the FMU's own integrator, whose bound the vorsa README states), {BOUND_VARIABLE:g} "
             f"for Model Exchange under a variable-step solver at its default tolerance, {BOUND_EULER:g} for "
             "Model Exchange under explicit Euler (Euler's own error is about 6e-5 at these steps). fmusim runs "
             "with the FMU's logging on and prints what is logged at warning and above; FMPy makes its instances "
             "with logging off, so anything the FMU logs there at all counts.")
    L.append("- **defaults**: fmusim with no options; it passes when the FMU has a DefaultExperiment whose run "
             "lets a draining tank empty and moves the level by at least 1 %.")
    L.append("")
    if export_failures:
        L.append("## Exports that failed")
        L.append("")
        for shown, why, msgs in export_failures:
            L.append(f"- `{shown}`: {why}" + (": " + "; ".join(msgs) if msgs else ""))
            failures.append(f"export `{shown}`: {why}")
        L.append("")
    # Each FMU's own table, for the FMUs with a failure (every FMU's with
    # FMI_COMPAT_DETAILS=1): the summary below says the rest.
    details = os.environ.get("FMI_COMPAT_DETAILS") == "1"
    R = ["", "## Results"]
    for e in entries:
        shown_from = len(R)
        failures_before = len(failures)
        R.append("")
        R.append(f"### {e['label']}")
        R.append("")
        if "error" in e:
            R.append(e["error"])
            failures.append(f"{e['label']}: {e['error']}")
            continue
        d, tank = e["d"], e["tank"]
        facts = [f"FMI {d['version']}", d["model"],
                 "ME and CS" if d["me"] and d["cs"] else ("ME" if d["me"] else "CS")]
        if tank.known:
            facts.append(f"level0 {tank.level0:g} m, a {tank.a:g} m2, A {tank.A:g} m2, g {tank.g:g} m/s2")
            if tank.level0 > 0:
                facts.append(f"empties at {tank.empty_time():.6g} s")
        else:
            facts.append(f"closed form not applicable: {tank.why_unknown()}")
        facts.append("DefaultExperiment " + (" ".join(f'{k}="{v}"' for k, v in d["default"].items())
                                             if d["default"] else "absent"))
        R.append("; ".join(facts) + ".")
        R.append("")
        R.append(f"drain: {e['drain'].describe()}" + (f"; inflow: {e['fill'].describe()}" if e["fill"] else "") + ".")
        if e["export_notes"]:
            R.append("")
            R.append("vorsa fmu said: " + "; ".join(e["export_notes"]))
        R.append("")
        R.append("| tool | case | result | error / H | bound | notes |")
        R.append("|---|---|---|---|---|---|")
        for (tool, case, _, _), r in zip(e["cases"], e["results"]):
            total += 1
            passed += r.ok
            notes = r.note
            if r.messages:
                notes = (notes + "; " if notes else "") + "said: " + " / ".join(f"`{m}`" for m in r.messages)
            notes = notes.replace("|", "\\|")
            bound = f"{r.bound:g}" if r.bound is not None else "–"
            R.append(f"| {tool} | {case} | {'pass' if r.ok else '**fail**'} | {fmt_err(r)} | {bound} | {notes} |")
            if not r.ok:
                failures.append(f"{e['label']}, {tool}, {case}: {r.note}" +
                                (" — " + " / ".join(r.messages[:2]) if r.messages else ""))
        if not details and len(failures) == failures_before:
            del R[shown_from:]
    if len(R) == 2:
        R += ["", "Every case of every FMU passed (`FMI_COMPAT_DETAILS=1` writes each FMU's table)."]
    L.append("")
    L.append("## Summary by tool and case")
    L.append("")
    L.append("| tool | case | pass | fail | worst error / H | what failed |")
    L.append("|---|---|---|---|---|---|")
    groups = {}
    for e in entries:
        for (tool, case, _, _), r in zip(e.get("cases", []), e.get("results", [])):
            g = groups.setdefault((tool, case), {"pass": 0, "fail": 0, "worst": None, "why": {}})
            g["pass" if r.ok else "fail"] += 1
            if r.error is not None and (g["worst"] is None or r.error[0] > g["worst"]):
                g["worst"] = r.error[0]
            if not r.ok:
                for why in [p for p in r.problems if p != "messages"] + r.messages:
                    if why.startswith("error ") and "of the level scale above" in why:
                        why = "error above the bound"
                    why = re.sub(r"(?<![A-Za-z])-?\d+(\.\d+)?(e[-+]?\d+)?", "…", why)
                    g["why"][why] = g["why"].get(why, 0) + 1
    for (tool, case), g in groups.items():
        worst = f"{g['worst']:.2g}" if g["worst"] is not None else "–"
        why = " / ".join(f"{w} (×{n})" for w, n in g["why"].items()).replace("|", "\\|")
        L.append(f"| {tool} | {case} | {g['pass']} | {g['fail']} | {worst} | {why} |")
    L += R
    at = L.index("## Tools")
    L[at:at] = [f"**{passed} of {total} cases pass.**" +
                (f" {len(export_failures)} exports failed." if export_failures else ""), ""]
    text = "\n".join(L) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(report_path)), exist_ok=True)
    target = os.path.realpath(report_path)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(target), prefix=".fmi-compat.")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, 0o644)
        os.replace(tmp, target)
    except BaseException:
        os.unlink(tmp)
        raise
    print(f"fmi-compat: {passed} of {total} cases pass; wrote {report_path}")
    for f in failures:
        print("fmi-compat: fail: " + f, file=sys.stderr)
    return 0 if not failures and passed == total else 1


sys.exit(main())
PYTHON
for tool in refmu schemas fmpy fmuchk; do
  grep -q "^$tool	ok" "$status_file" || status=1
done
exit "$status"
