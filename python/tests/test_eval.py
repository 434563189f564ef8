"""Module.eval bit for bit against vorsa eval --json --bits."""

import json
import math
import struct
import subprocess

import numpy as np
import pytest

from conftest import BROKEN_DIR, MODULES, VORSA, module_path, param_options, table_tank

# module, parameters, variables, mode
CASES = [
    ("dolvy_module", {"Sodtok": 2, "g": 0.5, "Sdolvy": 2.5}, {4: 1, 6: 3}, 0),
    ("dolvy_module", {"Sodtok": 2}, {4: 1, 6: 3}, 0),  # g not given: the assertion fails
    ("dolvy_module", {"Sodtok": 0.1, "g": 9.81, "Sdolvy": 1.5}, {4: -0.0, 5: math.inf, 6: 1e-300}, 1),
    ("dolvy_module", {"Sodtok": math.nan, "g": -0.0}, {4: math.nan, 6: -2.5}, 7),
    ("dolvy_module", {"Sodtok": "0x1.8p+1", "g": "-0.0", "Sdolvy": "nan"}, {4: 3, 6: 1.1}, 0),
] + [
    # Every module at a physical point, its unread parameters given too, by
    # its row of the table: level, flow and each inflow set.
    (name, {**table_tank(name).params(1e-3, 4, 9.80665), **{n: 3 for n in table_tank(name).unread}},
     {table_tank(name).level: 0.7, table_tank(name).flow: 0.25,
      **{v: 0.1 * (k + 1) for k, v in enumerate(table_tank(name).inflows)}}, mode)
    for name in MODULES for mode in (0, 1)
]


def cli_eval(name, params, variables, mode):
    """vorsa eval --json --bits and its exit status (1 when the assertion fails)."""
    args = ["eval", module_path(name), "--json", "--bits", "--allow-missing", "--mode", mode, *param_options(params)]
    for i, v in variables.items():
        args += ["--var", f"{i}={float(v).hex()}"]
    r = subprocess.run([VORSA, *map(str, args)], capture_output=True, text=True, timeout=60)
    assert r.returncode in (0, 1), r.stderr
    return json.loads(r.stdout), r.returncode


def bits(x):
    return "0x%016x" % struct.unpack("<Q", struct.pack("<d", x))[0]


@pytest.mark.parametrize("name,params,variables,mode", CASES)
def test_eval_is_the_cli_bit_for_bit(loaded, name, params, variables, mode):
    cli, status = cli_eval(name, params, variables, mode)
    e = loaded[name].eval(params, variables, mode, allow_missing=True)
    assert e.to_dict() == cli
    assert e.assertion_failed == (status == 1)
    # The Python values carry the bits the CLI prints.
    for pe, ce in zip(e.equations, cli["equations"]):
        for values, results in ((pe.methods, ce["methods"]), (pe.param_methods, ce["param_methods"])):
            for c in results:
                v = values[c["slot"]]
                if "values" in c:
                    assert isinstance(v, np.ndarray) and v.dtype == np.float64
                    assert [bits(x) for x in v] == c["bits"]
                elif "bits" in c:
                    assert isinstance(v, float) and bits(v) == c["bits"]
                elif "indices" in c:
                    assert v == c["indices"]
                else:
                    assert v == c.get("value")
    assert [bits(x) for x in e.variables] == cli["variable_bits"]
    assert [bits(e.parameters[p["name"]]) for p in cli["parameters"]] == [p["bits"] for p in cli["parameters"]]


def test_a_sequence_of_variables_is_indexed_from_zero(loaded):
    m = loaded["dolvy_module"]
    p = {"Sodtok": 2, "g": 0.5, "Sdolvy": 2.5}
    by_sequence = m.eval(p, [0, 0, 0, 0, 1, 0, 3], 0).to_dict()
    assert by_sequence == m.eval(p, {4: 1, 6: 3}).to_dict()
    assert by_sequence["equations"][0]["methods"][1]["value"] == -1.25


@pytest.mark.parametrize("params,holds", [({"Sodtok": 2, "g": 0.5}, True), ({"Sodtok": 0, "g": 9.81}, False),
                                          ({"Sodtok": 2}, False), ({}, False)])
def test_assertion_holds(loaded, params, holds):
    assert loaded["dolvy_module"].assertion_holds(params, allow_missing=True) is holds


def host_arithmetic(tiny=float.fromhex("0x1p-1060"), three=3.0, one=1.0, small=float.fromhex("0x1p-60")):
    """What this interpreter's own arithmetic gives where flush-to-zero or another rounding would show."""
    return tiny * three, one + small, -one - small


def test_module_code_leaves_the_interpreters_arithmetic_as_it_was(vorsa):
    """A module whose callback leaves rounding upward changes nothing of this process's arithmetic: the host puts
    its floating-point state back after every call of the one-point calls, which run in this process."""
    expected = host_arithmetic()
    assert expected[0] != 0.0 and expected[1] == 1.0
    m = vorsa.load(f"{BROKEN_DIR}/broken_rounding_mode.so")
    assert host_arithmetic() == expected, "after load"
    params = {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1.0}
    m.eval(params, {4: 1.0, 6: 0.05})
    assert host_arithmetic() == expected, "after Module.eval"
    m.bind(params).eval({4: np.array([1.0, 2.0]), 6: 0.05})
    assert host_arithmetic() == expected, "after BoundModule.eval"
    vorsa.solve(m, params, level=2.0)
    assert host_arithmetic() == expected, "after solve"


def _roles(name):
    """The tank's variables by role, from the module's row of the table: {"level": 4, "flow": 6, "inflow": 5}."""
    t = table_tank(name)
    inflows = {"inflow": t.inflows[0]} if len(t.inflows) == 1 else \
        {f"inflow{k + 1}": v for k, v in enumerate(t.inflows)}
    return {"level": t.level, "flow": t.flow, **inflows}


@pytest.mark.parametrize("name", MODULES)
def test_a_variable_is_given_and_shown_by_its_role(loaded, name):
    m, roles = loaded[name], _roles(name)
    p = table_tank(name).params(1e-3, 4, 9.80665)
    by_role = m.eval(p, {r: 0.1 * (k + 1) for k, r in enumerate(roles)}, allow_missing=True)
    by_index = m.eval(p, {i: 0.1 * (k + 1) for k, i in enumerate(roles.values())}, allow_missing=True)
    assert by_role.to_dict() == by_index.to_dict()
    assert [(r.variable, r.role) for r in m.declaration.variable_roles] == sorted((i, r) for r, i in roles.items())
    for role, i in roles.items():
        shown = f"x{i} {role} [{'m' if role == 'level' else 'm³/s'}]"
        for text in (repr(by_role), by_role._repr_html_(), repr(m.declaration), m.declaration._repr_html_()):
            assert shown in text
    many = m.bind(p, allow_missing=True).eval({"level": np.array([0.5, 1.0])})
    assert many.variables[:, roles["level"]].tolist() == [0.5, 1.0]


@pytest.mark.parametrize("variables,message", [
    ({"level": 1, 4: 2}, "variable 4 is given twice: 'level' and 4"),
    ({6: 1, "flow": 2}, "variable 6 is given twice: 6 and 'flow'"),
    ({"levle": 1}, "unknown variable 'levle': a variable is given by its index or by its role, level (variable 4), "
                   "inflow (variable 5) and flow (variable 6) (did you mean 'level'?)"),
])
def test_a_variable_given_twice_or_by_an_unknown_role_is_refused(loaded, variables, message):
    with pytest.raises(ValueError) as e:
        loaded["dolvy_module"].eval({}, variables, allow_missing=True)
    assert str(e.value) == message
