"""vorsa.export_fmu against vorsa fmu: the same code, so the same archive."""

import pytest

import vorsa
from conftest import module_path, param_options, run_vorsa

DOLVY = {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1}


@pytest.mark.parametrize("version", [3, 2])
def test_same_archive_as_the_command(tmp_path, version):
    cli, py = tmp_path / "cli.fmu", tmp_path / "py.fmu"
    run_vorsa("fmu", module_path("dolvy2_module"), "--output-file", cli, "--fmi-version", version,
              *param_options(DOLVY), "--level0", "1.5", "--inflow", "0.01")
    vorsa.export_fmu(module_path("dolvy2_module"), py, fmi_version=version, params=DOLVY, level0=1.5,
                     inflows=[0.01])
    assert py.read_bytes() == cli.read_bytes()


@pytest.mark.parametrize("kwargs, message", [
    ({"inflows": [1, 2]}, "2 inflows given, but"),
    ({"params": {"nope": 1}}, "nope"),
    ({"level0": -1}, "initial level"),
    ({"fmi_version": 1}, "--fmi-version"),
])
def test_bad_input_is_a_value_error_and_writes_nothing(tmp_path, kwargs, message):
    out = tmp_path / "out.fmu"
    with pytest.raises(ValueError, match=message):
        vorsa.export_fmu(module_path("dolvy_module"), out, **kwargs)
    assert not out.exists()
