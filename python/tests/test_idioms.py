"""The results in the idioms of NumPy, pandas and xarray; sweeps that record, raise, vary the run and report progress."""

import io
import os

import numpy as np
import pytest

from conftest import MODULE_FILES, MODULES, module_path, run_vorsa, table_tank, vorsa_json

DOLVY = {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1}


@pytest.fixture(scope="module")
def results(vorsa, loaded):
    """One result of each kind, made twice: the two must be equal, and each frozen."""
    m = loaded["dolvy_module"]

    def make():
        return {
            "simulation": vorsa.simulate(m, DOLVY, 2, 100),
            "solution": vorsa.solve(m, DOLVY, level=2),
            "evaluation": m.eval(DOLVY, {4: 1, 6: 3}),
            "sweep": vorsa.sweep(m, {"g": 9.81}, {"Sodtok": [0.01, 0.02], "Sdolvy": [1.0, 2.0, 3.0]}, 2, 100,
                                 threads=2),
        }
    return make(), make()


def arrays_of(result):
    if hasattr(result, "columns"):
        return list(result.columns.values()) + list(result.axes.values())
    found = [v for v in vars(result).values() if isinstance(v, np.ndarray)]
    for e in getattr(result, "equations", ()):
        found += [v for v in (*e.methods.values(), *e.param_methods.values()) if isinstance(v, np.ndarray)]
    return found


KINDS = ["simulation", "solution", "evaluation", "sweep"]


@pytest.mark.parametrize("kind", KINDS)
def test_results_are_frozen_equal_by_value_and_short(results, kind):
    a, b = results[0][kind], results[1][kind]
    assert a == b and not (a != b)
    arrays = arrays_of(a)
    assert arrays
    for x in arrays:
        with pytest.raises(ValueError, match="read-only"):
            x[...] = 0
    assert a.success is True and isinstance(a.message, str)
    assert len(repr(a)) < 400 or kind == "evaluation", repr(a)
    html = a._repr_html_()
    assert "<table" in html and "</table>" in html
    with pytest.raises(TypeError):
        hash(a)


@pytest.mark.parametrize("change", [
    dict(level0=1.5),           # other numbers
    dict(stop_time=50),         # other rows
])
def test_results_that_differ_are_not_equal(vorsa, loaded, results, change):
    args = dict(level0=2, stop_time=100)
    args.update(change)
    assert vorsa.simulate(loaded["dolvy_module"], DOLVY, **args) != results[0]["simulation"]


def test_equal_with_nan_where_both_have_it(vorsa, loaded):
    m = loaded["dolvy_module"]
    point = ({"Sodtok": float("nan"), "g": 9.81, "Sdolvy": 1}, {4: 1, 6: 3})
    assert m.eval(*point) == m.eval(*point)


def test_a_sweep_result_is_a_mapping_of_columns(results):
    r = results[0]["sweep"]
    names = list(r)
    assert names[:3] == ["point", "Sodtok", "Sdolvy"] and "end_time" in r and "nothing" not in r
    assert len(r) == len(names) and set(r.keys()) == set(names) and dict(r)["end_time"] is r["end_time"]
    assert (r.points, r.shape, r.complete) == (6, (2, 3), True)
    assert r.units["end_time"] == "s" and r.units["Sodtok"] == "m²" and r.units["final_flow"] == "m³/s"


def test_sweep_to_pandas_and_to_xarray(results):
    pytest.importorskip("pandas")
    xr = pytest.importorskip("xarray")
    r = results[0]["sweep"]
    df = r.to_pandas()
    assert df.index.names == ["Sodtok", "Sdolvy"] and len(df) == 6
    assert np.array_equal(df["end_time"].to_numpy(), r["end_time"]) and df.attrs["units"]["end_time"] == "s"
    ds = r.to_xarray()
    assert isinstance(ds, xr.Dataset) and ds["end_time"].dims == ("Sodtok", "Sdolvy")
    assert np.array_equal(ds["end_time"].values, r["end_time"].reshape(2, 3))
    assert np.array_equal(ds["Sodtok"].values, [0.01, 0.02]) and ds["end_time"].attrs["units"] == "s"
    # The drain time of one opening and tank area, picked by value.
    assert ds["end_time"].sel(Sodtok=0.02, Sdolvy=3.0).item() == r["end_time"][5]


def test_an_interrupted_sweep_to_xarray_has_nan_where_points_are_missing(vorsa, loaded):
    xr = pytest.importorskip("xarray")
    calls = []

    def stop_after_first(done, total):
        calls.append(done)
        raise KeyboardInterrupt

    r = vorsa.sweep(loaded["dolvy_module"], {"g": 9.81}, {"Sodtok": [0.01, 0.02], "Sdolvy": [1.0, 2.0, 3.0]}, 2,
                    100, threads=1, chunk_size=2, progress=stop_after_first, on_interrupt="return")
    assert isinstance(r.to_xarray(), xr.Dataset)
    ds = r.to_xarray()["end_time"].values.ravel()
    assert np.array_equal(ds[r["point"]], r["end_time"])
    assert np.isnan(np.delete(ds, r["point"])).all() and not r.complete and not r.success


def test_simulation_units_and_solution_units(results):
    s, n = results[0]["simulation"], results[0]["solution"]
    assert s.units == {"t": "s", "level": "m", "flow": "m³/s", "end_time": "s"}
    assert n.units == {"flow": "m³/s", "level": "m", "residual": "m"}


# Each module's level, flow and inflow variables and its opening area, tank
# area and gravity, as its row of the table says.
@pytest.mark.parametrize("name", MODULES)
def test_the_declaration_names_the_tanks_variables_and_parameters(loaded, name):
    tank = loaded[name].declaration.tank
    row = table_tank(name)
    assert (tank.level_variable, tank.flow_variable, tank.inflow_variables, tank.opening_area, tank.tank_area,
            tank.gravity) == (row.level, row.flow, row.inflows, row.opening_area, row.tank_area, row.gravity)
    assert not set(row.unread) & set(tank.parameters)  # read by no equation
    assert tank.units[tank.opening_area] == "m²" and tank.units["level"] == "m"


def test_a_declaration_that_is_not_a_tank_has_no_roles(vorsa):
    path = os.environ["VORSA_OTHER_LAYOUT_MODULE"]
    m = vorsa.load(path)
    assert m.declaration.tank is None and m.declaration.variable_roles == ()
    # Its variables are shown and given by index only, on either face.
    assert "roles" not in repr(m.declaration) and "\nroles " not in run_vorsa("inspect", path)[0]
    assert vorsa_json("inspect", path, "--json")["variable_roles"] == []
    with pytest.raises(ValueError, match="unknown variable 'level': the module is not a tank this host can run"):
        m.eval({}, {"level": 1}, allow_missing=True)


# ---- sweeps: errors, the run's options, progress -----------------------------------------

BAD = {"g": 9.81, "Sdolvy": 1}
# Sodtok 0 is refused by the module's assertion; a negative level0 is bad input.
BAD_VARY = {"level0": [2.0, -1.0], "Sodtok": [0.01, 0.0, 0.02]}
BAD_POINTS = {  # point: kind, identifier
    1: ("assertion", "equation_language:matrix:NonZeroInputRequired"), 3: ("bad_input", ""),
    4: ("assertion", "equation_language:matrix:NonZeroInputRequired"), 5: ("bad_input", ""),
}


def test_recorded_errors_are_rows_with_kind_message_identifier_and_location(vorsa, loaded):
    r = vorsa.sweep(loaded["dolvy_module"], BAD, BAD_VARY, stop_time=100, errors="record", threads=3, chunk_size=1)
    assert r.points == 6 and r.complete and not r.success and "4 failed" in r.message
    for i in range(6):
        kind, identifier = BAD_POINTS.get(i, ("", ""))
        assert (r["error"][i], r["error_identifier"][i]) == (kind, identifier), i
        if kind == "assertion":
            assert r["error_location"][i] == "Vorsa.dolvy:36:15-36:27" and r["stop_reason"][i] == "error"
            assert "Input must be non zero" in r["error_message"][i] and np.isnan(r["end_time"][i])
        elif kind == "bad_input":
            assert "level" in r["error_message"][i] and r["error_location"][i] == ""
        else:
            assert r["error_message"][i] == "" and r["stop_reason"][i] in ("empty", "stop_time")


def test_a_raised_sweep_error_names_every_failing_point(vorsa, loaded):
    with pytest.raises(vorsa.AssertionFailed) as e:
        vorsa.sweep(loaded["dolvy_module"], BAD, BAD_VARY, stop_time=100, threads=2)
    text = str(e.value)
    assert text.startswith("4 of 6 points failed:")
    for point in ("level0=2.0, Sodtok=0.0: Vorsa.dolvy:36:15-36:27: Input must be non zero",
                  "level0=-1.0, Sodtok=0.0: Vorsa.dolvy:36:15-36:27",
                  "level0=-1.0, Sodtok=0.01: the initial level must be", "level0=-1.0, Sodtok=0.02: "):
        assert point in text, point
    assert (e.value.identifier, e.value.location) == ("equation_language:matrix:NonZeroInputRequired",
                                                      "Vorsa.dolvy:36:15-36:27")
    assert list(e.value.result["error"]) == [BAD_POINTS.get(i, ("",))[0] for i in range(6)]


# vary, the options not varied: every row equals simulate at that point
OPTION_CASES = [
    ("dolvy_module", {"level0": [0.5, 2.0], "stop_time": [10.0, 80.0]}, {}),
    ("dolvy_module", {"Sodtok": [0.01, 0.03], "rtol": [1e-6, 1e-10]}, dict(level0=1.5, stop_time=40)),
    ("dolvy_module", {"inflow": [0.0, 0.002, 0.05]}, dict(level0=1.0, stop_time=30)),
    ("dolvy2_module", {"inflow2": [0.0, 0.01], "Sodtok": [0.02]}, dict(level0=0.5, stop_time=10, inflows=(0.01,))),
    ("dolvy2_module", {"inflow1": [0.0, 0.03]}, dict(level0=0.5, stop_time=10, inflows=(0.01, 0.02))),
]


@pytest.mark.parametrize("name,vary,given", OPTION_CASES)
def test_vary_takes_the_runs_options(vorsa, loaded, name, vary, given):
    m = loaded[name]
    params = {k: v for k, v in {"Sodtok": 0.02, "g": 9.81, "Sdolvy": 2}.items() if k not in vary}
    r = vorsa.sweep(m, params, vary, threads=2, chunk_size=1, **given)
    for i in range(r.points):
        run = dict(given)
        point = {n: r[n][i] for n in vary}
        inflows = list(run.pop("inflows", ()))
        for n, v in point.items():
            if n.startswith("inflow"):  # inflow, or inflowK counted from 1
                k = int(n[len("inflow"):] or 1) - 1
                inflows += [0.0] * (k + 1 - len(inflows))
                inflows[k] = v
            elif n in ("level0", "stop_time", "rtol"):
                run[n] = v
        s = vorsa.simulate(m, {**params, **{n: v for n, v in point.items() if n in m.parameter_names}},
                           inflows=inflows, **run)
        assert (r["end_time"][i], r["final_level"][i], r["rows"][i]) == (s.end_time, s.level[-1], len(s.t)), point


@pytest.mark.parametrize("vary,given,message", [
    ({"Sodtok": [0.01]}, {"stop_time": 10}, "give level0, or vary it"),
    ({"level0": [1.0], "Sodtok": [0.01]}, {}, "give stop_time, or vary it"),
    ({"Sodtok": [0.01]}, {"level0": 1, "stop_time": 10, "errors": "ignore"}, "errors must be"),
    ({"Sodtok": [0.01]}, {"level0": 1, "stop_time": 10, "on_interrupt": "later"}, "on_interrupt must be"),
    ({"inflow1": [0.01]}, {"level0": 1, "stop_time": 10, "params": {"Sodtok": 0.01}},
     "inflow1: Vorsa.dolvy has 1 inflow: give it as inflow, its role"),
    ({"inflow0": [0.01]}, {"level0": 1, "stop_time": 10, "params": {"Sodtok": 0.01}},
     "inflow0: Vorsa.dolvy has 1 inflow: give it as inflow, its role"),
])
def test_bad_sweep_arguments(vorsa, loaded, vary, given, message):
    given = dict(given)
    params = {"g": 9.81, "Sdolvy": 1, **given.pop("params", {})}
    with pytest.raises(ValueError, match=message):
        vorsa.sweep(loaded["dolvy_module"], params, vary, **given)


class Bar:
    """A bar object as tqdm's: made with total=, told update(n), closed."""

    made = []

    def __init__(self, total, **kwargs):
        self.total, self.n, self.closed = total, 0, False
        Bar.made.append(self)

    def update(self, n):
        self.n += n

    def close(self):
        self.closed = True


def test_progress_reaches_the_total_whatever_it_is_given(vorsa, loaded):
    m = loaded["dolvy_module"]
    run = dict(params={"g": 9.81, "Sdolvy": 1}, vary={"Sodtok": np.geomspace(0.005, 0.05, 23)}, level0=2,
               stop_time=100, threads=3, chunk_size=4)
    seen = []
    vorsa.sweep(m, **run, progress=lambda done, total: seen.append((done, total)))
    assert seen[-1] == (23, 23) and all(a[0] < b[0] for a, b in zip(seen, seen[1:])) and len(seen) == 6
    vorsa.sweep(m, **run, progress=Bar)
    assert (Bar.made[-1].total, Bar.made[-1].n, Bar.made[-1].closed) == (23, 23, True)
    bar = Bar(23)
    vorsa.sweep(m, **run, progress=bar)
    assert (bar.n, bar.closed) == (23, False)  # the caller's bar stays open
    tqdm = pytest.importorskip("tqdm")
    with tqdm.tqdm(total=23, file=io.StringIO()) as t:
        vorsa.sweep(m, **run, progress=t)
        assert t.n == 23


def test_version_and_modules_come_from_the_build(vorsa):
    out, _ = run_vorsa("--version")
    assert out == f"vorsa {vorsa.__version__}\n"
    assert vorsa.modules() == MODULE_FILES and list(vorsa.modules()) == list(MODULES)


def test_a_progress_callback_that_raises_ends_the_sweep_and_its_threads(vorsa, loaded):
    import threading
    before = threading.active_count()

    def broken(done, total):
        raise RuntimeError("the bar broke")

    with pytest.raises(RuntimeError, match="the bar broke"):
        vorsa.sweep(loaded["dolvy_module"], {"g": 9.81, "Sdolvy": 1}, {"Sodtok": np.geomspace(0.005, 0.05, 40)}, 2,
                    100, threads=4, chunk_size=2, progress=broken)
    assert threading.active_count() == before


@pytest.mark.parametrize("kind", KINDS)
def test_results_pickle_to_equal_frozen_results(vorsa, results, kind):
    import pickle
    a = results[0][kind]
    b = pickle.loads(pickle.dumps(a))
    assert b == a
    assert all(not x.flags.writeable for x in arrays_of(b))


def test_an_interrupted_sweep_pickles_with_its_result(vorsa, results):
    import pickle
    r = results[0]["sweep"]
    e = pickle.loads(pickle.dumps(vorsa.Interrupted(r, 2)))
    assert isinstance(e, KeyboardInterrupt) and e.result == r and e.signal == 2


def test_output_times_on_a_regular_grid_are_the_output_interval(vorsa, loaded):
    m = loaded["dolvy_module"]
    by_times = vorsa.simulate(m, DOLVY, 2, 20, output_times=np.arange(1.0, 21.0))
    by_interval = vorsa.simulate(m, DOLVY, 2, 20, output_interval=1)
    for x in ("t", "level", "flow"):
        assert np.array_equal(getattr(by_times, x), getattr(by_interval, x)), x
    assert by_times.statistics == by_interval.statistics and np.isnan(by_times.output_interval)


# output times, stop time, inflows: the rows' times
OUTPUT_TIMES = [
    ([0.3, 1.7, 5.0], 10, (), [0, 0.3, 1.7, 5.0, 10]),  # then the stop time
    ([2.5, 10.0], 10, (), [0, 2.5, 10]),                # the last is the stop time
    ([30.0, 70.0], 100, (), [0, 30.0, 63.855085693252185]),  # empty before the second
    ([10.0, 70.0, 150.0], 200, (1e-14,), [0, 10, 70, 150, 200]),  # settles on a level of 5e-26 after 63.9 s
]


@pytest.mark.parametrize("times,stop,inflows,rows", OUTPUT_TIMES)
def test_output_times_give_the_rows_and_follow_torricelli(vorsa, loaded, times, stop, inflows, rows):
    s = vorsa.simulate(loaded["dolvy_module"], DOLVY, 2, stop, inflows=inflows, output_times=times)
    assert np.allclose(s.t, rows, rtol=1e-9, atol=0) and s.t[1] == times[0]
    k = DOLVY["Sodtok"] / DOLVY["Sdolvy"] * np.sqrt(DOLVY["g"] / 2)  # sqrt(level) falls at this rate
    closed = np.maximum(np.sqrt(2.0) - k * s.t, 0.0) ** 2
    assert np.allclose(s.level, closed, rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("times,given,message", [
    ([1.0, 0.5], {}, "0.5 follows 1"),
    ([0.0, 1.0], {}, "0 follows 0"),
    ([11.0], {}, "11 follows 0"),
    ([float("nan")], {}, "nan follows 0"),
    ([], {}, "output_times is empty"),
    ([1.0], {"output_interval": 1.0}, "not both"),
])
def test_bad_output_times(vorsa, loaded, times, given, message):
    with pytest.raises(ValueError, match=message):
        vorsa.simulate(loaded["dolvy_module"], DOLVY, 2, 10, output_times=times, **given)


def test_check_reports_progress_check_by_check(vorsa):
    seen = []
    report = vorsa.check(module_path("dolvy_module"), select="elf|protocol", seed=7,
                         progress=lambda done, total: seen.append((done, total)))
    n = len(report.results)
    assert n >= 2 and seen == [(k, n) for k in range(1, n + 1)]
    vorsa.check(module_path("dolvy_module"), select="elf|protocol", seed=7, progress=Bar)
    assert (Bar.made[-1].total, Bar.made[-1].n, Bar.made[-1].closed) == (n, n, True)

    def stop(done, total):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):  # the callback's error ends the run, as raised
        vorsa.check(module_path("dolvy_module"), select="elf|protocol", seed=7, progress=stop)
