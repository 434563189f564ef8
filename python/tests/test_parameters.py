"""The parameters a caller gives: missing and unknown names are errors naming them, alike in Python and vorsa."""

import pytest

from conftest import MODULES, cli_error, module_path, param_options, table_tank

DOLVY = module_path("dolvy_module")
ALL = {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1.0}

# parameters given, the message (the same from Python and from vorsa eval, simulate and solve)
CASES = [
    ({"Sodtok": 0.01, "g": 9.81},
     "parameter Sdolvy is not given: give it, or allow missing parameters (allow_missing=True) to take it as +0"),
    ({},
     "parameters Sodtok, Sdolvy and g are not given: give them, or allow missing parameters (allow_missing=True) to "
     "take them as +0"),
    ({"Sodtk": 0.01, "g": 9.81, "Sdolvy": 1.0}, "(did you mean 'Sodtok'?)"),
    ({"sdolvy": 1.0, **ALL}, "(did you mean 'Sdolvy'?)"),
    ({"G": 1.0, **ALL}, "(did you mean 'g'?)"),
    ({"gravity": 9.81, **ALL}, "unknown parameter 'gravity': the module asks for IN.density"),
]


@pytest.mark.parametrize("params,message", CASES)
def test_missing_and_unknown_parameters_name_them(vorsa, loaded, params, message):
    m = loaded["dolvy_module"]
    calls = [
        (lambda: m.eval(params, {4: 1, 6: 1}), ["eval", DOLVY, "--var", "4=1", "--var", "6=1"]),
        (lambda: vorsa.simulate(m, params, 1.0, 10.0), ["simulate", DOLVY, "--level0", "1", "--stop-time", "10"]),
        (lambda: vorsa.solve(m, params, level=1.0), ["solve", DOLVY, "--var", "4=1"]),
    ]
    for call, cli in calls:
        with pytest.raises(ValueError) as e:
            call()
        assert message in str(e.value)
        # The command line's sentence, the option in Python's words.
        assert str(e.value) == cli_error(*cli, *param_options(params)).replace("--allow-missing", "allow_missing=True")
    if "gravity" in message:
        assert "did you mean" not in str(e.value)


def test_allowed_missing_parameters_are_zero(vorsa, loaded):
    m = loaded["dolvy_module"]
    e = m.eval({"Sodtok": 2}, {4: 1, 6: 3}, allow_missing=True)
    assert e.parameters["g"] == 0.0 and e.assertion_failed  # the module's own assertion refuses g = 0
    with pytest.raises(vorsa.AssertionFailed):
        vorsa.simulate(m, {"Sodtok": 0.01, "Sdolvy": 1.0}, 1.0, 10.0, allow_missing=True)
    cli_error("simulate", DOLVY, "--allow-missing", *param_options({"Sodtok": 0.01, "Sdolvy": 1.0}), "--level0", "1",
              "--stop-time", "10", expect=1)


@pytest.mark.parametrize("name", MODULES)
def test_the_declaration_names_the_parameters_no_equation_reads(loaded, name):
    read = table_tank(name).read
    d = loaded[name].declaration
    assert set(d.parameters) - set(d.unread_parameters) == read
    # The unread ones may go ungiven: +0 serves them.
    loaded[name].eval({n: 1.5 for n in read}, {})
