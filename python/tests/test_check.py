"""vorsa.check against vorsa check --json."""

import os

import pytest

from conftest import BROKEN_DIR, HOSTILE_DIR, cli_error, module_path, vorsa_json


def cli_check(path, *args, expect):
    j = vorsa_json("check", path, "--json", *args, expect=expect)
    (entry,) = j["modules"]
    return j, [(c["id"], c["status"], c["reason"]) for c in entry["checks"]]


@pytest.mark.parametrize("path,select,expect", [
    (module_path("dolvy_module"), None, 0),
    (module_path("dolvy3_module"), "protocol|memory", 0),
    (os.path.join(BROKEN_DIR, "broken_overrun.so"), "outputs|elf", 1),
    (os.path.join(BROKEN_DIR, "broken_short_builder.so"), "protocol", 1),
    # Loads, then crashes in every check that runs its builder.
    (os.path.join(HOSTILE_DIR, "hostile_crash_builder.so"), "protocol|memory.block-size", 1),
])
def test_check_is_the_cli(vorsa, path, select, expect):
    args = ["--seed", "7"] + (["-t", select] if select else [])
    cli, rows = cli_check(path, *args, expect=expect)
    report = vorsa.check(path, select=select, seed=7)
    assert report.seed == cli["seed"] == 7
    assert [(r.id, r.status, r.reason) for r in report.results] == rows
    assert report.ok == (expect == 0)
    if expect:
        assert report.failed and all(r.status in ("fail", "crashed") for r in report.failed)


def test_check_draws_and_reports_a_seed(vorsa):
    report = vorsa.check(module_path("dolvy_module"), select="determinism")
    assert report.ok and isinstance(report.seed, int)
    assert report["determinism.two-loads"].passed


def test_check_takes_a_loaded_module_as_its_file(vorsa):
    m = vorsa.load(module_path("dolvy_module"))
    by_module = vorsa.check(m, select="determinism", seed=7)
    assert by_module == vorsa.check(module_path("dolvy_module"), select="determinism", seed=7)
    assert by_module.module == module_path("dolvy_module") and by_module.ok


def test_check_refuses_what_it_cannot_check(vorsa, tmp_path):
    with pytest.raises(ValueError, match="no check selected"):
        vorsa.check(module_path("dolvy_module"), select="no-such-check")
    with pytest.raises(ValueError, match="bad -t/-x regular expression"):
        vorsa.check(module_path("dolvy_module"), select="(")
    with pytest.raises(FileNotFoundError):
        vorsa.check(str(tmp_path / "missing.so"))
    # A module that crashes while it is loaded is no module to check.
    ctor = os.path.join(HOSTILE_DIR, "hostile_crash_ctor.so")
    with pytest.raises(vorsa.ModuleError) as e:
        vorsa.check(ctor)
    assert str(e.value) == cli_error("check", ctor, expect=3)


HOG = os.path.join(HOSTILE_DIR, "hostile_hog_builder.so")  # its builder takes memory until it has none


@pytest.mark.parametrize("memory_limit", ["256M", 256 << 20])
def test_a_module_past_the_memory_limit_fails_its_checks_as_the_cli_says(vorsa, memory_limit):
    cli, rows = cli_check(HOG, "--seed", "7", "-t", "protocol.builder-calls", "--memory-limit", "256M", expect=1)
    report = vorsa.check(HOG, select="protocol.builder-calls", seed=7, memory_limit=memory_limit)
    assert [(r.id, r.status, r.reason) for r in report.results] == rows
    assert rows[0][1] == "crashed" and "in its builder" in rows[0][2]


def test_under_the_default_memory_limit_the_same_module_runs_into_the_time_limit(vorsa):
    # What the limit changes: under half the machine's memory the builder
    # goes on taking memory until the check's time is up.
    report = vorsa.check(HOG, select="protocol.builder-calls", timeout=1.0)
    assert report["protocol.builder-calls"].status == "timeout"


def test_a_malformed_memory_limit_is_refused_as_load_refuses_it(vorsa):
    for call in (vorsa.check, vorsa.load):
        with pytest.raises(ValueError, match="memory_limit: malformed memory limit '3X'"):
            call(module_path("dolvy_module"), memory_limit="3X")
