"""The same bad input refused by every face, in the same sentence: vorsa simulate, vorsa.simulate, vorsa fmu and
vorsa.export_fmu (and vorsa check with vorsa.check), each rule written once in lib/."""

import re

import pytest

import vorsa
from conftest import cli_error, module_path, param_options

DOLVY = module_path("dolvy_module")
PARAMS = {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1.0}

# name, the run's values (level0, inflows, extra simulate values), the sentence every face refuses them with.
# Each case is given to the four faces that take it: simulate on both faces always, the FMU export on both
# faces where `fmu` is set (the export takes no output interval).
CASES = [
    ("huge_level", 1e300, [], {}, True, "the initial level 1e+300 is outside 1e-150 to 1e+150"),
    ("negative_level", -1.0, [], {}, True, "the initial level must be zero or positive and finite, not -1"),
    ("two_inflows", 1.0, [0.5, 0.5], {}, True, "2 inflows given, but Vorsa.dolvy has 1 inflow"),
    ("huge_inflow", 1.0, [1e300], {}, True, "an inflow must be 0 or finite within 1e-150 to 1e+150"),
    ("zero_interval", 1.0, [], {"output_interval": 0.0}, False,
     "the output interval must be positive and finite, not 0"),
]


def text(x):
    return repr(x)


def cli_options(level0, inflows, extra):
    opts = ["--level0", text(level0)]
    for q in inflows:
        opts += ["--inflow", text(q)]
    if "output_interval" in extra:
        opts += ["--output-interval", text(extra["output_interval"])]
    return opts


@pytest.mark.parametrize("name,level0,inflows,extra,fmu,sentence", CASES, ids=[c[0] for c in CASES])
def test_every_face_refuses_with_the_same_sentence(tmp_path, name, level0, inflows, extra, fmu, sentence):
    refusals = {}
    refusals["vorsa simulate"] = cli_error("simulate", DOLVY, *param_options(PARAMS), "--stop-time", "10",
                                           *cli_options(level0, inflows, extra))
    with pytest.raises(ValueError) as e:
        vorsa.simulate(vorsa.load(DOLVY), PARAMS, level0, 10.0, inflows=inflows, **extra)
    refusals["vorsa.simulate"] = str(e.value)
    if fmu:
        out = tmp_path / "out.fmu"
        refusals["vorsa fmu"] = cli_error("fmu", DOLVY, "--output-file", out, *param_options(PARAMS),
                                          *cli_options(level0, inflows, extra))
        with pytest.raises(ValueError) as e:
            vorsa.export_fmu(DOLVY, out, params=PARAMS, level0=level0, inflows=inflows)
        refusals["vorsa.export_fmu"] = str(e.value)
        assert not out.exists()
    first = refusals["vorsa simulate"]
    assert sentence in first
    assert all(r == first for r in refusals.values()), refusals


@pytest.mark.parametrize("kwargs,options", [
    ({"cases": 0}, ["--cases", "0"]),
    ({"cases": 2_000_000}, ["--cases", "2000000"]),
    ({"threads": 0}, ["--threads", "0"]),
    ({"threads": 257}, ["--threads", "257"]),
])
def test_check_sizes_are_refused_alike(kwargs, options):
    # The same rule and sentence, each face naming the argument its way.
    cli = cli_error("check", DOLVY, *options)
    with pytest.raises(ValueError) as e:
        vorsa.check(DOLVY, **kwargs)
    assert str(e.value) == cli.replace("--", "", 1)


def test_the_check_tally_is_the_command_lines(tmp_path):
    out, _ = __import__("conftest").run_vorsa("check", DOLVY, "-t", "elf", "--seed", "1")
    report = vorsa.check(DOLVY, select="elf", seed=1)
    assert report.message == out.splitlines()[-1]


# Python's refusals, each made by lib/ in the words of the command line there: here the options are the keyword
# arguments (allow_missing=True, fmi_version, output_file, timeout), never a flag.
PYTHON_REFUSALS = [
    ("missing_eval", lambda m, tmp: m.eval({"Sodtok": 2}), "allow missing parameters (allow_missing=True)"),
    ("missing_simulate", lambda m, tmp: vorsa.simulate(m, {}, 1.0, 10.0), "(allow_missing=True) to take them"),
    ("missing_solve", lambda m, tmp: vorsa.solve(m, {"g": 1}, level=1.0), "(allow_missing=True) to take them"),
    ("missing_sweep", lambda m, tmp: vorsa.sweep(m, {}, {"Sodtok": [0.01]}, level0=1.0, stop_time=1.0),
     "(allow_missing=True)"),
    ("missing_fmu", lambda m, tmp: vorsa.export_fmu(DOLVY, tmp / "a.fmu", params={"g": 1}), "(allow_missing=True)"),
    ("fmi_version", lambda m, tmp: vorsa.export_fmu(DOLVY, tmp / "a.fmu", fmi_version=4, params=PARAMS),
     "fmi_version is 3 or 2, not '4'"),
    ("output_file", lambda m, tmp: vorsa.export_fmu(DOLVY, "-", params=PARAMS), "output_file: give the FMU a file"),
    ("timeout", lambda m, tmp: vorsa.export_fmu(DOLVY, tmp / "a.fmu", params=PARAMS, timeout=1e9), "timeout: "),
    ("variable_twice", lambda m, tmp: m.eval(PARAMS, {"level": 1, 4: 1}), "variable 4 is given twice"),
    ("unknown_role", lambda m, tmp: m.eval(PARAMS, {"height": 1}), "unknown variable 'height'"),
    ("bad_memory_limit", lambda m, tmp: vorsa.load(DOLVY, memory_limit="3X"), "memory_limit: malformed"),
    ("check_cases", lambda m, tmp: vorsa.check(m, cases=0), "cases '0' is out of range"),
    ("level0", lambda m, tmp: vorsa.simulate(m, PARAMS, -1.0, 10.0), "the initial level must be"),
]


@pytest.mark.parametrize("call,words", [c[1:] for c in PYTHON_REFUSALS], ids=[c[0] for c in PYTHON_REFUSALS])
def test_python_refusals_name_keyword_arguments_not_flags(tmp_path, call, words):
    with pytest.raises(Exception) as e:
        call(vorsa.load(DOLVY), tmp_path)
    assert words in str(e.value)
    assert not re.search(r"(^|[^\w-])--\w", str(e.value)), str(e.value)
