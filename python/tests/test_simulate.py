"""vorsa.simulate against the CSV of vorsa simulate, vorsa.solve against vorsa solve --json."""

import csv
import io
import json
import math

import numpy as np
import pytest

from conftest import MODULES, module_path, param_options, run_vorsa, table_tank, vorsa_json

DOLVY = {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1}

# module, parameters, level0, stop time, inflows, output interval, rtol
CASES = [
    ("dolvy_module", DOLVY, 2, 100, (), 1, None),       # runs empty at 63.86
    ("dolvy_module", DOLVY, 2, 20, (), 5, None),        # stops at the stop time
    ("dolvy_module", DOLVY, 0, 30, (0.01,), None, None),  # fills from empty
    ("dolvy_module", DOLVY, 1.5, 7.3, (0.002,), 0.7, 1e-8),
] + [
    # Every module, by its row of the table: filling with a flow into each
    # inlet, and draining to empty.
    case for name in MODULES for case in (
        (name, table_tank(name).params(0.02, 2), 0.5, 10,
         tuple(0.01 * (k + 1) for k in range(len(table_tank(name).inflows))), 0.5, None),
        (name, table_tank(name).params(0.01, 1.5), 3, 200, (), 2, None))
]


def cli_simulate(name, params, level0, stop, inflows, interval, rtol, *output):
    args = ["simulate", module_path(name), *param_options(params), "--level0", float(level0).hex(),
            "--stop-time", float(stop).hex(), *output]
    for q in inflows:
        args += ["--inflow", float(q).hex()]
    if interval is not None:
        args += ["--output-interval", float(interval).hex()]
    if rtol is not None:
        args += ["--rtol", float(rtol).hex()]
    return run_vorsa(*args)[0]


def cli_csv(*case):
    rows = list(csv.reader(io.StringIO(cli_simulate(*case, "--output-file", "-"))))
    assert rows[0] == ["time", "level", "flow"]
    return np.array([[float(x) for x in r] for r in rows[1:]])


def cli_summary(*case):
    return json.loads(cli_simulate(*case, "--json"))


@pytest.mark.parametrize("name,params,level0,stop,inflows,interval,rtol", CASES)
def test_simulate_is_the_cli_csv(vorsa, loaded, name, params, level0, stop, inflows, interval, rtol):
    s = vorsa.simulate(loaded[name], params, level0, stop, inflows, interval, rtol)
    table = cli_csv(name, params, level0, stop, inflows, interval, rtol)
    # %.17g reads back to the same double: equal arrays are equal bits.
    assert np.array_equal(s.t, table[:, 0])
    assert np.array_equal(s.level, table[:, 1])
    assert np.array_equal(s.flow, table[:, 2])
    summary = cli_summary(name, params, level0, stop, inflows, interval, rtol)
    assert s.stop_reason == summary["stop_reason"]
    assert s.end_time == summary["end_time"]
    assert s.statistics == summary["statistics"]
    assert s.output_interval == summary["output_interval"]
    assert (s.level_variable, s.flow_variable, s.coefficient) == \
           (summary["level_variable"], summary["flow_variable"], summary["coefficient"])
    assert list(s.inflow_variables) == [q["variable"] for q in summary["inflows"]]
    assert s.empty_time == (s.end_time if s.stop_reason == "empty" else None)
    if s.stop_reason == "empty":
        assert s.root_precision == summary["root_precision"] > 0


def test_drain_time_is_torricellis(vorsa, loaded):
    s = vorsa.simulate(loaded["dolvy_module"], DOLVY, 2, 100)
    assert s.stop_reason == "empty"
    assert math.isclose(s.empty_time, (1 / 0.01) * math.sqrt(2 * 2 / 9.81), rel_tol=1e-6)


@pytest.mark.parametrize("contained", [True, False])
def test_rows_past_memory_are_refused_before_the_run_with_their_size(vorsa, loaded, contained):
    module = loaded["dolvy_module"]
    # Filling for 1e6 s with a row every 1e-4 s: 1e10 rows of 24 bytes, more than a machine holds four times over.
    with pytest.raises(MemoryError, match=r"^the run would keep 10000000002 rows of 24 bytes \(224 GiB, .* holds: "):
        vorsa.simulate(module, DOLVY, 2, 1e6, inflows=[0.01], output_interval=1e-4, contained=contained)
    # A drain asked for as long runs empty at 63.855 s: the rows up to there are kept.
    s = vorsa.simulate(module, DOLVY, 2, 1e6, output_interval=1e-3, contained=contained)
    assert s.stop_reason == "empty" and len(s.t) == 63857


@pytest.mark.parametrize("given,value,guess", [("level", 2, None), ("level", 2, 0.05), ("flow", 0.05, None),
                                               ("flow", 0.05, 3)])
def test_solve_is_the_cli(vorsa, loaded, given, value, guess):
    m = loaded["dolvy_module"]
    kwargs = {given: value}
    known, unknown = (4, 6) if given == "level" else (6, 4)
    args = ["solve", module_path("dolvy_module"), *param_options(DOLVY), "--var", f"{known}={float(value).hex()}",
            "--for", "flow" if given == "level" else "level", "--json"]
    if guess is not None:
        args += ["--var", f"{unknown}={float(guess).hex()}"]
    cli = vorsa_json(*args)
    s = vorsa.solve(m, DOLVY, guess=guess, **kwargs)
    assert (s.unknown, s.variable, s.converged, s.iterations) == (cli["unknown"], cli["variable"], True,
                                                                  cli["iterations"])
    assert s.value == cli["value"] and s.residual == cli["residual"]
    assert s.trace.tolist() == [t["value"] for t in cli["trace"]]
    assert s.trace_residuals.tolist() == [t["residual"] for t in cli["trace"]]


def test_solve_needs_exactly_one_known(vorsa, loaded):
    for kwargs in ({}, {"level": 1, "flow": 0.1}):
        with pytest.raises(ValueError, match="give either the level"):
            vorsa.solve(loaded["dolvy_module"], DOLVY, **kwargs)


def test_solve_that_does_not_converge_raises_with_the_trace(vorsa, loaded):
    # Flow 0 is a start where the derivative is zero.
    with pytest.raises(vorsa.SolverError, match="^not converged: ") as e:
        vorsa.solve(loaded["dolvy_module"], DOLVY, level=2, guess=0.0)
    assert e.value.result.converged is False and len(e.value.result.trace) >= 1


def test_to_pandas(vorsa, loaded):
    pd = pytest.importorskip("pandas")
    s = vorsa.simulate(loaded["dolvy_module"], DOLVY, 2, 20, output_interval=5)
    df = s.to_pandas()
    assert list(df.columns) == ["level", "flow"] and isinstance(df, pd.DataFrame)
    assert df.index.name == "time" and np.array_equal(df.index.to_numpy(), s.t)
    assert np.array_equal(df["level"].to_numpy(), s.level)
    assert df.attrs["units"] == {"time": "s", "level": "m", "flow": "m³/s"}
