"""Parameters bound once: one-point and vectorised evaluation, loading by file identity, stopping long runs."""

import math
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import HOSTILE_DIR, MODULES, module_path, table_tank

# Each module's physical parameters under its own names (its row of the table).
PARAMS = {name: table_tank(name).params(opening_area=0.1, tank_area=1.5, gravity=9.81) for name in MODULES}

# Points as (level variable value, flow variable value, mode): ordinary
# values, signed zeros, a NaN, infinities, tiny and huge magnitudes.
POINTS = [(1.0, 3.0, 0), (-0.0, 0.0, 1), (math.nan, -2.5, 0), (math.inf, 1e-300, 7), (2.0, -math.inf, 0),
          (1e300, 5e-324, 1), (0.25, 0.5, 0)]


def bits(x):
    return np.asarray(x, dtype=np.float64).view(np.uint64)


def same(a, b):
    """Equal to the bit: doubles by their bit patterns, everything else by value."""
    if isinstance(a, np.ndarray) or isinstance(a, float):
        return np.array_equal(bits(a), bits(b))
    if isinstance(a, list):
        return list(a) == list(b)
    return a == b


def params_of(loaded, name):
    names = loaded[name].parameter_names
    return {k: v for k, v in PARAMS[name].items() if k in names}


def level_and_flow(m):
    return m.declaration.equations[0].methods[-1].indices[:2]


@pytest.mark.parametrize("name", MODULES)
def test_vectorised_eval_is_one_point_eval_at_every_point(loaded, name):
    m = loaded[name]
    level, flow = level_and_flow(m)
    b = m.bind(params_of(loaded, name))
    h = np.array([p[0] for p in POINTS]).reshape(7, 1) * np.ones((1, 2))
    q = np.array([p[1] for p in POINTS]).reshape(7, 1) * np.array([1.0, -1.0])
    modes = np.array([p[2] for p in POINTS]).reshape(7, 1) * np.ones((1, 2), dtype=int)
    many = b.eval({level: h, flow: q}, mode=modes)
    assert many.variables.shape == (7, 2, m.variable_count)
    for i in range(7):
        for j in range(2):
            one = m.eval(params_of(loaded, name), {level: h[i, j], flow: q[i, j]}, int(modes[i, j]))
            assert same(many.variables[i, j], one.variables)
            assert bool(many.assertion_failed[i, j]) == one.assertion_failed
            for pe, oe in zip(many.equations, one.equations):
                for values, expected in ((pe.methods, oe.methods), (pe.param_methods, oe.param_methods)):
                    assert values.keys() == expected.keys()
                    for slot, v in expected.items():
                        got = values[slot]
                        assert (got is None) == (v is None), (slot, got, v)
                        if v is not None:
                            assert same(v, got[i, j] if not isinstance(v, list) else got[i, j].tolist()), (slot,)
            for slot, v in one.group_slots.items():
                got = many.group_slots[slot]
                assert (got is None) == (v is None)
                if v is not None:
                    assert same(v, got[i, j] if not isinstance(v, list) else got[i, j].tolist()), (slot,)


def flat(e):
    """Every output of an evaluation, in a fixed order."""
    values = [v for eq in e.equations for d in (eq.methods, eq.param_methods) for _, v in sorted(d.items())]
    return values + [v for _, v in sorted(e.group_slots.items())] + [e.assertion_failed]


def test_many_points_at_once_are_the_same_as_in_small_batches(loaded):
    # Enough points to be shared out among threads, against batches small enough for one.
    m = loaded["dolvy_module"]
    b = m.bind(PARAMS["dolvy_module"])
    rng = np.random.default_rng(7)
    h, q = rng.uniform(-1, 3, 50_000), rng.uniform(-2, 2, 50_000)
    whole = flat(b.eval({4: h, 6: q}))
    parts = [flat(b.eval({4: h[i:i + 1000], 6: q[i:i + 1000]})) for i in range(0, 50_000, 1000)]
    for k, w in enumerate(whole):
        if w is not None:
            assert same(w, np.concatenate([p[k] for p in parts])), k
    for i in rng.integers(0, 50_000, 20):
        one = flat(m.eval(PARAMS["dolvy_module"], {4: h[i], 6: q[i]}))
        for w, o in zip(whole, one):
            if o is not None:
                assert same(o, w[i] if not isinstance(o, list) else w[i].tolist())


@pytest.mark.parametrize("name", MODULES)
def test_bound_eval_is_the_cli_form(loaded, name):
    m = loaded[name]
    level, flow = level_and_flow(m)
    b = m.bind(params_of(loaded, name))
    for h, q, mode in POINTS:
        one = b.eval({level: h, flow: q}, mode)
        assert one.to_dict() == m._core.evaluate(params_of(loaded, name), [(level, h), (flow, q)], mode)


# variables as given, and what one-point eval reads them as
SHAPES = [
    ("a sequence of scalars", [0, 0, 0, 0, 1.5, 0, 2.5], None),
    ("a 1-d array", np.array([0, 0, 0, 0, 1.5, 0, 2.5]), None),
    ("scalars broadcast against arrays", [0, 0, 0, 0, np.array([1.5, 2.0]), 0, 2.5], (2,)),
    ("a 2-d array, one row per variable", np.zeros((7, 3)), (3,)),
    ("a mapping of arrays", {4: np.ones((2, 2)), 6: np.zeros((2, 1))}, (2, 2)),
]


@pytest.mark.parametrize("what,variables,shape", SHAPES, ids=[s[0] for s in SHAPES])
def test_the_points_shape_leads_every_output(loaded, what, variables, shape):
    e = loaded["dolvy_module"].eval(PARAMS["dolvy_module"], variables)
    residual = e.equations[0].methods[3]
    if shape is None:
        assert isinstance(residual, float)
    else:
        assert residual.shape == shape and e.variables.shape == shape + (9,)
        assert e.equations[0].methods[8].shape == shape + (2,)
        assert e.assertion_failed.shape == shape


@pytest.mark.parametrize("variables,message", [
    ({9: 1.0}, "variable index 9 is outside the module's variables (it has 9: 0 to 8)"),
    ({10**12: 1.0}, "variable index 1000000000000 is outside"),
    ([0.0] * 10, "variable index 9 is outside"),
    ([np.zeros(2)] * 10, "variable index 9 is outside"),
    ({-1: 1.0}, "must not be negative"),
])
def test_variables_outside_the_module_are_refused(loaded, variables, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        loaded["dolvy_module"].eval(PARAMS["dolvy_module"], variables)


def test_each_binding_keeps_its_own_parameters(loaded):
    m = loaded["dolvy_module"]
    a, b = m.bind({"Sodtok": 0.1, "g": 9.81, "Sdolvy": 1}), m.bind({"Sodtok": 0.2, "g": 9.81, "Sdolvy": 1})
    assert a.eval({4: 1, 6: 1}).equations[0].methods[3] != b.eval({4: 1, 6: 1}).equations[0].methods[3]
    # -0.0 and 0.0 are different parameters to the bit: the kept binding must not be reused for the other.
    plus = m.eval({"g": 0.0, "Sodtok": 1, "Sdolvy": 1}, {4: 1, 6: 1})
    minus = m.eval({"g": -0.0, "Sodtok": 1, "Sdolvy": 1}, {4: 1, 6: 1})
    assert bits(plus.parameters["g"]) != bits(minus.parameters["g"])


# ---- loading by file identity ----------------------------------------------------------------------------------


def replace_by_rename(path, source):
    shutil.copyfile(source, path + ".new")
    os.replace(path + ".new", path)


def rewrite_in_place(path, source):
    with open(source, "rb") as f, open(path, "r+b") as out:
        data = f.read()
        out.truncate(0)
        out.write(data)


@pytest.mark.parametrize("change", [replace_by_rename, rewrite_in_place])
def test_a_changed_file_is_a_new_module(vorsa, tmp_path, change):
    path = str(tmp_path / "tank.so")
    shutil.copyfile(module_path("dolvy_module"), path)
    old = vorsa.load(path)
    change(path, module_path("dolvy3_module"))
    new = vorsa.load(path)
    assert old.parameter_names == vorsa.load(module_path("dolvy_module")).parameter_names
    assert new.parameter_names == vorsa.load(module_path("dolvy3_module")).parameter_names
    # Both live on, each its own module.
    params = {"Sodtok": 0.01, "Sdolvy": 1, "g": 9.81}
    assert vorsa.simulate(old, params, level0=2, stop_time=100).end_time == \
        vorsa.simulate(vorsa.load(module_path("dolvy_module")), params, level0=2, stop_time=100).end_time
    assert new.declaration.qualified_name != old.declaration.qualified_name


def test_a_sweep_runs_the_module_it_is_given_after_the_file_changed(vorsa, tmp_path):
    path = str(tmp_path / "tank.so")
    shutil.copyfile(module_path("dolvy_module"), path)
    old = vorsa.load(path)
    vorsa.sweep(old, {"Sdolvy": 1, "g": 9.81}, {"Sodtok": [0.01, 0.02]}, level0=2, stop_time=1e4, threads=2)
    replace_by_rename(path, module_path("dolvy3_module"))
    new = vorsa.load(path)
    r = vorsa.sweep(new, {"S": 1, "g": 9.81}, {"Sv": [0.01, 0.02]}, level0=2, stop_time=1e4, threads=2)
    one = vorsa.simulate(new, {"S": 1, "g": 9.81, "Sv": 0.02}, level0=2, stop_time=1e4)
    assert r["end_time"][1] == one.end_time


def test_the_builder_runs_only_in_the_child():
    # It prints while it builds: in the child that is captured and shown labelled on stderr; this process's own
    # stdout stays empty, as the declaration is carried over instead of made again here.
    path = os.path.join(HOSTILE_DIR, "hostile_print_builder.so")
    r = subprocess.run([sys.executable, "-c", "import sys, vorsa; vorsa.load(sys.argv[1])", path],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    assert b"module stdout: hostile says hello on stdout" in r.stderr


@pytest.mark.parametrize("name", ["hostile_good.so", "hostile_builder_fills.so"])
def test_a_builder_that_fills_its_tables_at_run_time_is_declared_here_too(vorsa, name):
    # Its ranges exist only once the builder ran: carried over without it, the tank would have no component name.
    m = vorsa.load(os.path.join(HOSTILE_DIR, name))
    assert m.declaration.qualified_name == "Hostile.tank"
    assert vorsa.simulate(m, {"S": 1}, level0=1, stop_time=1).component == "Hostile.tank"


LOADS_SCRIPT = "import sys, vorsa\nfor _ in range(int(sys.argv[2])): vorsa.load(sys.argv[1])\n"


def test_the_same_file_is_declared_once(vorsa):
    # The module prints while it is declared: a second load of the same file
    # must not declare it again, in a child or here.
    path = os.path.join(HOSTILE_DIR, "hostile_print_builder.so")
    runs = [subprocess.run([sys.executable, "-c", LOADS_SCRIPT, path, str(n)], capture_output=True, timeout=60)
            for n in (1, 3)]
    for r in runs:
        assert r.returncode == 0, r.stderr
    assert runs[0].stdout + runs[0].stderr  # it does print
    assert (runs[1].stdout, runs[1].stderr) == (runs[0].stdout, runs[0].stderr)


# ---- stopping long runs -----------------------------------------------------------------------------------------


def rows_args(n):
    grid = np.geomspace(1e-3, 1e-1, n).reshape(n, 1)
    return ({"Sdolvy": 1.0, "g": 9.81}, ["Sodtok"], grid, 2.0, 1e5, [], None, None)


@pytest.mark.parametrize("cancel_after,completed", [(0, 0), (3, 3), (None, 8)])
def test_a_cancelled_run_returns_the_rows_it_finished(vorsa, loaded, cancel_after, completed):
    core = loaded["dolvy_module"]._core
    token = vorsa._core.Cancellation()
    if cancel_after == 0:
        token.cancel()
    seen = []

    def on_row(done):
        seen.append(done)
        if done == cancel_after:
            token.cancel()

    d = core.simulate_rows(*rows_args(8), cancel=token, on_row=on_row)
    assert d["completed"] == completed and len(d["end_time"]) == completed
    assert seen == list(range(1, completed + 1))
    whole = core.simulate_rows(*rows_args(8))
    assert np.array_equal(d["end_time"], whole["end_time"][:completed])


def test_an_exception_in_on_row_ends_the_run(loaded):
    def on_row(done):
        raise RuntimeError(f"stop at {done}")

    with pytest.raises(RuntimeError, match="stop at 1"):
        loaded["dolvy_module"]._core.simulate_rows(*rows_args(4), on_row=on_row)


SIGINT_SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading
    import numpy as np
    import vorsa
    m = vorsa.load(sys.argv[1])
    n = 1_000_000
    args = ({"Sdolvy": 1.0, "g": 9.81}, ["Sodtok"], np.geomspace(1e-3, 1e-1, n).reshape(n, 1), 2.0, 1e5, [], None, None)
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        m._core.simulate_rows(*args)
    except KeyboardInterrupt:
        print("KeyboardInterrupt")
""")


def test_ctrl_c_stops_rows_on_the_main_thread():
    # A million simulations take many minutes: only the signal ends them within the time limit.
    r = subprocess.run([sys.executable, "-c", SIGINT_SCRIPT, module_path("dolvy_module")], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "KeyboardInterrupt"
    assert "terminate called" not in r.stderr


def test_a_simulation_past_its_timeout_raises_timeout_error(vorsa, loaded):
    # Ten million rows take seconds; the limit ends the run long before.
    with pytest.raises(TimeoutError, match="time limit of 0.05 s"):
        vorsa.simulate(loaded["dolvy_module"], {"Sodtok": 0.01, "Sdolvy": 1, "g": 9.81}, level0=2, stop_time=1e4,
                       inflows=[0.05], output_interval=1e-3, timeout=0.05)


def test_check_takes_the_time_limit_given(vorsa):
    # vorsa check's own limit for a check is many seconds; this one gives 1.
    report = vorsa.check(os.path.join(HOSTILE_DIR, "hostile_hang_callback.so"), select="outputs.extent", timeout=1)
    assert report["outputs.extent"].status == "timeout"
    assert "1 s" in report["outputs.extent"].reason


@pytest.mark.parametrize("timeout", [0, -1, math.nan, 1e9])
def test_a_timeout_must_be_positive_seconds(vorsa, loaded, timeout):
    with pytest.raises(ValueError, match="the timeout must be positive seconds"):
        vorsa.simulate(loaded["dolvy_module"], {"Sodtok": 0.01, "Sdolvy": 1, "g": 9.81}, level0=2, stop_time=1,
                       timeout=timeout)


SIGNAL_SCRIPT = textwrap.dedent("""
    import glob, os, signal, sys, threading, vorsa
    threading.Timer(0.5, os.kill, (os.getpid(), getattr(signal, sys.argv[2]))).start()
    try:
        # Time limits far past the test's own: only the signal can end these runs in time.
        if sys.argv[3] == "load":
            vorsa.load(sys.argv[1], timeout=300)
        else:
            vorsa.check(sys.argv[1], select="outputs.extent", timeout=300)
        print("returned")
    except KeyboardInterrupt:
        children = "".join(open(f).read() for f in glob.glob(f"/proc/{os.getpid()}/task/*/children"))
        print("KeyboardInterrupt", "children:", children.split())
""")


@pytest.mark.parametrize("what", ["load", "check"])
@pytest.mark.parametrize("sig,status,out", [("SIGINT", 0, "KeyboardInterrupt children: []"),
                                            ("SIGTERM", -signal.SIGTERM, "")])
def test_a_signal_during_a_contained_run_kills_the_child_and_reaches_python(tmp_path, what, sig, status, out):
    # The module hangs in a callback, which load and check both call in their child.
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    r = subprocess.run([sys.executable, "-c", SIGNAL_SCRIPT, os.path.join(HOSTILE_DIR, "hostile_hang_callback.so"),
                        sig, what], capture_output=True, text=True, timeout=60,
                       env={**os.environ, "TMPDIR": str(scratch)})
    assert (r.returncode, r.stdout.strip()) == (status, out), r.stderr
    assert "terminate called" not in r.stderr
    assert list(scratch.iterdir()) == []
