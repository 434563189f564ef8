"""The same bad input refused by every face, in the same sentence: vorsa simulate, vorsa.simulate, vorsa fmu and
vorsa.export_fmu (and vorsa check with vorsa.check), each rule written once in lib/."""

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
