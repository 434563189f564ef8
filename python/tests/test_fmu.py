"""vorsa.export_fmu against vorsa fmu: the same code, so the same archive; its warnings, Ctrl-C, and a module already loaded."""

import os
import subprocess
import sys
import textwrap
import zipfile
from xml.etree import ElementTree

import pytest

import vorsa
from conftest import BROKEN_DIR, HOSTILE_DIR, module_path, param_options, run_vorsa

DOLVY = {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1}


@pytest.mark.parametrize("version, contained", [(3, False), (2, False), (3, True)])
def test_same_archive_as_the_command(tmp_path, version, contained):
    cli, py = tmp_path / "cli.fmu", tmp_path / "py.fmu"
    run_vorsa("fmu", module_path("dolvy2_module"), "--output-file", cli, "--fmi-version", version,
              *param_options(DOLVY), "--level0", "1.5", "--inflow", "0.01", *(["--contained"] if contained else []))
    vorsa.export_fmu(module_path("dolvy2_module"), py, fmi_version=version, params=DOLVY, level0=1.5,
                     inflows=[0.01], contained=contained)
    assert py.read_bytes() == cli.read_bytes()
    names = zipfile.ZipFile(py).namelist()
    assert any(n.endswith("/vorsa_fmu_child") for n in names) == contained


@pytest.mark.parametrize("kwargs, message", [
    ({"inflows": [1, 2]}, "2 inflows given, but"),
    ({"params": {"nope": 1}}, "nope"),
    ({"level0": -1}, "initial level"),
    ({"fmi_version": 1}, "fmi_version is 3 or 2"),
])
def test_bad_input_is_a_value_error_and_writes_nothing(tmp_path, kwargs, message):
    out = tmp_path / "out.fmu"
    with pytest.raises(ValueError, match=message):
        vorsa.export_fmu(module_path("dolvy_module"), out, **{"params": DOLVY, **kwargs})
    assert not out.exists()


def test_after_load_of_the_same_file_the_same_archive(tmp_path, capfd):
    # The module already loaded in this interpreter is read again for the export as if it were not.
    cli, py = tmp_path / "cli.fmu", tmp_path / "py.fmu"
    run_vorsa("fmu", module_path("dolvy_module"), "--output-file", cli, *param_options(DOLVY), "--level0", "2")
    capfd.readouterr()
    m = vorsa.load(module_path("dolvy_module"))
    assert vorsa.export_fmu(module_path("dolvy_module"), py, params=DOLVY, level0=2) == []
    assert py.read_bytes() == cli.read_bytes()
    # A loaded Module is taken as its file.
    assert vorsa.export_fmu(m, tmp_path / "m.fmu", params=DOLVY, level0=2) == []
    assert (tmp_path / "m.fmu").read_bytes() == cli.read_bytes()
    assert capfd.readouterr().out == ""


def test_warnings_are_returned_and_nothing_is_printed(tmp_path, capfd):
    # With its parameters taken as +0 the FMU's initialization would fail: a warning, not a refusal.
    warnings = vorsa.export_fmu(module_path("dolvy_module"), tmp_path / "out.fmu", allow_missing=True)
    assert warnings and all(isinstance(w, str) and w for w in warnings)
    assert (tmp_path / "out.fmu").exists()
    assert capfd.readouterr().out == ""


def described_parameters(fmu):
    with zipfile.ZipFile(fmu) as archive:
        root = ElementTree.fromstring(archive.read("modelDescription.xml"))
    return {v.get("name") for v in root.iter("Float64") if v.get("causality") == "parameter"}


def test_the_options_of_the_command(tmp_path):
    # allow_missing, keep_unused and check as --allow-missing, --keep-unused and --no-check.
    out = tmp_path / "out.fmu"
    with pytest.raises(ValueError, match="parameters Sodtok and Sdolvy are not given"):
        vorsa.export_fmu(module_path("dolvy_module"), out, params={"g": 9.81})
    assert not out.exists()
    vorsa.export_fmu(module_path("dolvy_module"), out, params={"g": 9.81}, allow_missing=True)
    assert described_parameters(out) == {"Sodtok", "Sdolvy", "g"}
    vorsa.export_fmu(module_path("dolvy_module"), out, params=DOLVY, keep_unused=True)
    assert {"IN.density", "OUT.alpha", "g"} <= described_parameters(out)
    leaking = os.path.join(BROKEN_DIR, "broken_leaking_cleanup.so")
    with pytest.raises(vorsa.CheckFailed, match="FAIL memory.cycles") as e:
        vorsa.export_fmu(leaking, tmp_path / "leaking.fmu", params=DOLVY)
    assert e.value.failed == ["memory.cycles"]
    assert not (tmp_path / "leaking.fmu").exists()
    warnings = vorsa.export_fmu(leaking, tmp_path / "leaking.fmu", params=DOLVY, check=False)
    assert any("conformance checks were not run" in w for w in warnings)


INTERRUPT_SCRIPT = textwrap.dedent("""
    import os, signal, sys, threading, time, vorsa
    hang, good, out = sys.argv[1:4]
    sent = []
    def ctrl_c():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(0.5, ctrl_c).start()
    try:
        # A time limit far past the test's own: only Ctrl-C can end the export in time.
        vorsa.export_fmu(hang, out, timeout=300)
        print("returned")
    except KeyboardInterrupt:
        print("KeyboardInterrupt after", round(time.monotonic() - sent[0], 3), flush=True)
    vorsa.load(good)
    print("loaded", flush=True)
    threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        time.sleep(30)
        print("slept")
    except KeyboardInterrupt:
        print("KeyboardInterrupt in sleep")
""")


def test_ctrl_c_stops_an_export_at_once_and_leaves_ctrl_c_working(tmp_path):
    out = tmp_path / "out.fmu"
    r = subprocess.run([sys.executable, "-c", INTERRUPT_SCRIPT, os.path.join(HOSTILE_DIR, "hostile_hang_builder.so"),
                        module_path("dolvy_module"), str(out)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert [line.split(" after")[0] for line in lines] == ["KeyboardInterrupt", "loaded", "KeyboardInterrupt in sleep"]
    assert float(lines[0].split()[-1]) < 1.0
    assert not out.exists()
    assert list(tmp_path.iterdir()) == []
