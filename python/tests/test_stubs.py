"""The stubs an editor reads name every public name and pass mypy --strict, and every public name has a docstring."""

import ast
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import vorsa

SITE = os.path.dirname(os.path.dirname(vorsa.__file__))


def stub_names(path):
    tree = ast.parse(open(path).read())
    names = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names[node.name] = node
        elif isinstance(node, ast.ImportFrom):
            names.update({a.asname: node for a in node.names if a.asname})
        elif isinstance(node, ast.AnnAssign):
            names[node.target.id] = node
    return names


def test_every_public_name_is_in_the_stub_with_its_parameters():
    stubs = stub_names(os.path.join(os.path.dirname(vorsa.__file__), "__init__.pyi"))
    assert set(vorsa.__all__) <= set(stubs), set(vorsa.__all__) - set(stubs)
    for name in vorsa.__all__:
        obj, stub = getattr(vorsa, name), stubs[name]
        if inspect.isfunction(obj):
            assert [a.arg for a in stub.args.args] == list(inspect.signature(obj).parameters), name
        if inspect.isclass(obj) and isinstance(stub, ast.ClassDef):
            public = {n for n, v in vars(obj).items()
                      if not n.startswith("_") and (inspect.isfunction(v) or isinstance(v, property))}
            in_stub = {n.name for n in stub.body if isinstance(n, ast.FunctionDef)} | \
                      {n.target.id for n in stub.body if isinstance(n, ast.AnnAssign)}
            assert public <= in_stub, (name, public - in_stub)


def test_every_public_name_has_a_docstring():
    for name in vorsa.__all__:
        obj = getattr(vorsa, name)
        if not (inspect.isclass(obj) or callable(obj)):
            continue  # data (the version, the unit table): described where the package's docstring lists them
        assert inspect.getdoc(obj), name
        if inspect.isclass(obj):
            for member, value in vars(obj).items():
                if not member.startswith("_") and (inspect.isfunction(value) or isinstance(value, property)):
                    assert inspect.getdoc(value), f"{name}.{member}"


# What a notebook user writes, with the types the stubs promise; mypy --strict
# must accept it as it stands.
USER_CODE = """
import numpy as np
import numpy.typing as npt
import vorsa

m: vorsa.Module = vorsa.load("dolvy_module.so")
roles = m.declaration.tank
opening: str | None = roles.opening_area if roles is not None else None
s = vorsa.simulate(m, {"Sodtok": 0.01, "Sdolvy": 1, "g": 9.81}, 2.0, 100.0)
level: npt.NDArray[np.float64] = s.level
empty: float | None = s.empty_time
r = vorsa.sweep(m, {"g": 9.81}, {"Sodtok": np.geomspace(1e-3, 1e-1, 5), "inflow": [0.0, 0.001]}, level0=2.0,
                stop_time=1e4, errors="record", progress=lambda done, total: None)
drain: npt.NDArray[np.float64] = r["end_time"]
columns: list[str] = list(r)
try:
    vorsa.sweep(m, None, {"Sodtok": [0.01]}, 1.0, 10.0)
except vorsa.Interrupted as e:
    partial: vorsa.SweepResult = e.result
units: dict[str, str] = s.units
version: str = vorsa.__version__
files: dict[str, str] = vorsa.modules()
"""


def test_the_stubs_and_code_typed_against_them_pass_mypy_strict(tmp_path):
    pytest.importorskip("mypy")
    user = tmp_path / "notebook.py"
    user.write_text(textwrap.dedent(USER_CODE))
    stubs = [os.path.join(SITE, "vorsa", "__init__.pyi"), os.path.join(SITE, "vorsa", "_core.pyi")]
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "c"),
                        *stubs, str(user)], capture_output=True, text=True, cwd=tmp_path, timeout=240,
                       env={**os.environ, "MYPYPATH": SITE})
    assert r.returncode == 0, r.stdout + r.stderr


def test_help_says_what_each_exception_means():
    for error in (vorsa.ModuleError, vorsa.AssertionFailed, vorsa.SolverError, vorsa.Interrupted):
        doc = inspect.getdoc(error)
        assert doc and "Unspecified" not in doc and len(doc) > 60, (error, doc)
