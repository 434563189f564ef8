"""What the tests share: where the built modules and vorsa are, and running vorsa."""

import json
import os
import subprocess

import pytest

VORSA = os.environ["VORSA_BINARY"]
HOSTILE_DIR = os.environ["VORSA_HOSTILE_DIR"]
BROKEN_DIR = os.environ["VORSA_BROKEN_DIR"]
GOLDEN_DIR = os.environ["VORSA_GOLDEN_DIR"]



def read_module_list(path):
    """The build's module list (vorsa-modules.txt, one line per module: name,
    built file, installed file, tab-separated) as {name: built file}, in list
    order."""
    modules = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 3:
                raise RuntimeError(f"{path}:{number}: expected 3 tab-separated fields, found {len(fields)}")
            modules[fields[0]] = fields[1]
    if not modules:
        raise RuntimeError(f"the module list {path} is empty")
    return modules


MODULE_FILES = read_module_list(os.environ["VORSA_MODULE_LIST"])
MODULES = tuple(MODULE_FILES)


def read_module_table(path, built):
    """The table of what each module must be (expected/module_expectations.h,
    written as JSON by the build) as {name: row}, with a row for each built
    module and none other."""
    with open(path, encoding="utf-8") as f:
        rows = {row["name"]: row for row in json.load(f)}
    for name in built:
        if name not in rows:
            raise RuntimeError(f"{name} is built but has no row in module_expectations.h")
    for name in rows:
        if name not in built:
            raise RuntimeError(f"module_expectations.h has a row for {name}, which the build does not make")
    return rows


ROWS = read_module_table(os.environ["VORSA_MODULE_TABLE"], MODULE_FILES)


def module_path(name):
    return MODULE_FILES[name]


class Tank:
    """A module's row read as a tank: its level and flow variables, its inflow
    variables (the -1 terms of equation 1, in variable order) and the names of
    the parameters its equations read."""

    def __init__(self, name):
        row = ROWS[name]
        self.level, self.flow = row["level"], row["flow"]
        self.inflows = tuple(sorted(t["variable"] for t in row["eqn1"] if t["coefficient"] == -1.0))
        names = row["parameters"]
        self.opening_area, self.tank_area, self.gravity = (names[row[k]] for k in ("opening_area", "tank_area",
                                                                                  "gravity"))
        self.read = {self.opening_area, self.tank_area, self.gravity}
        self.unread = [n for n in names if n not in self.read]

    def params(self, opening_area=0.01, tank_area=1.0, gravity=9.81):
        """Physical values under the module's own names."""
        return {self.opening_area: opening_area, self.tank_area: tank_area, self.gravity: gravity}


def table_tank(name):
    return Tank(name)


def run_vorsa(*args, expect=0):
    """Runs the built vorsa; checks its exit status and returns (stdout, stderr)."""
    r = subprocess.run([VORSA, *map(str, args)], capture_output=True, text=True, timeout=120)
    assert r.returncode == expect, f"vorsa {' '.join(map(str, args))}: exit {r.returncode}\n{r.stderr}"
    return r.stdout, r.stderr


def vorsa_json(*args, expect=0):
    return json.loads(run_vorsa(*args, expect=expect)[0])


def cli_error(*args, expect=2):
    """The message of vorsa's one 'error: ...' line."""
    out, err = run_vorsa(*args, expect=expect)
    line = err.strip().splitlines()[-1]
    assert line.startswith("error: "), err
    return line[len("error: "):]


def param_options(params):
    """--param options that give vorsa exactly these values (hex-float for floats)."""
    opts = []
    for name, value in params.items():
        opts += ["--param", f"{name}={value if isinstance(value, str) else float(value).hex()}"]
    return opts


@pytest.fixture(scope="session")
def vorsa():
    import vorsa as v
    return v


@pytest.fixture(scope="session")
def loaded(vorsa):
    return {name: vorsa.load(module_path(name)) for name in MODULES}
