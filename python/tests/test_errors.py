"""Errors as exceptions: modules that crash or hang while they are declared, and bad input with vorsa's messages."""

import html
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import HOSTILE_DIR, cli_error, module_path, param_options

DOLVY = module_path("dolvy_module")
OTHER_LAYOUT = os.environ["VORSA_OTHER_LAYOUT_MODULE"]
NOT_A_MODULE = os.environ["VORSA_NOT_A_MODULE"]  # a shared library without kazFunction

# The modules of the CLI's containment table (tests/tools/hostile/) that misbehave
# while a module is declared and described: every phase runs there.
HOSTILE = [f"{act}_{phase}" for act in ("crash", "hang", "exit")
           for phase in ("ctor", "entry", "builder", "setup", "callback", "cleanup")]


def hostile(name):
    return os.path.join(HOSTILE_DIR, f"hostile_{name}.so")


@pytest.mark.parametrize("name", HOSTILE)
def test_a_module_that_crashes_hangs_or_exits_while_declared_raises_the_clis_error(vorsa, name):
    with pytest.raises(vorsa.ModuleError) as e:
        vorsa.load(hostile(name), timeout=1.0)
    assert str(e.value) == cli_error("inspect", hostile(name), "--timeout", "1", expect=3)


def test_the_interpreter_outlives_every_hostile_module():
    # In a fresh interpreter, so that nothing of the other tests hides a crash.
    code = ("import sys, vorsa\n"
            "for p in sys.argv[1:]:\n"
            "    try:\n"
            "        vorsa.load(p, timeout=1.0)\n"
            "    except vorsa.ModuleError as e:\n"
            "        print('raised')\n")
    r = subprocess.run([sys.executable, "-c", code, *map(hostile, HOSTILE)], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["raised"] * len(HOSTILE)


def test_a_module_past_its_memory_limit_raises_the_clis_error(vorsa):
    for limit in ("256M", 256 << 20):
        with pytest.raises(vorsa.ModuleError) as e:
            vorsa.load(hostile("hog_builder"), memory_limit=limit)
        assert str(e.value) == cli_error("inspect", hostile("hog_builder"), "--memory-limit", "256M",
                                         expect=3).replace("--memory-limit", "memory_limit")
    with pytest.raises(ValueError, match="memory_limit: malformed memory limit '3X'"):
        vorsa.load(hostile("good"), memory_limit="3X")


def test_garbage_declarations_are_the_clis_errors(vorsa):
    with pytest.raises(vorsa.ModuleError) as e:
        vorsa.load(hostile("garbage_records"))
    assert str(e.value) == cli_error("inspect", hostile("garbage_records"))
    m = vorsa.load(hostile("absurd_index"))  # declares fine, but is no tank
    with pytest.raises(ValueError) as e:
        vorsa.simulate(m, {"S": 1}, 1.0, 1.0)
    assert str(e.value) == cli_error("simulate", hostile("absurd_index"), "--param", "S=1", "--level0", "1",
                                     "--stop-time", "1")


def test_what_a_module_prints_while_declared_is_not_an_error(vorsa):
    m = vorsa.load(hostile("print_builder"))
    assert m.declaration.qualified_name == "Hostile.tank"


def test_load_errors_are_the_clis(vorsa, tmp_path):
    missing = str(tmp_path / "missing.so")
    with pytest.raises(FileNotFoundError) as e:
        vorsa.load(missing)
    assert str(e.value) == cli_error("inspect", missing)

    text = tmp_path / "text.so"
    text.write_text("not a module\n")
    for path in (str(text), NOT_A_MODULE):
        with pytest.raises(vorsa.ModuleError) as e:
            vorsa.load(path)
        assert str(e.value) == cli_error("inspect", path)

    # A symlink loop is one, not a missing file; a path with a NUL names no file, not the part before the NUL.
    (tmp_path / "loop_a.so").symlink_to(tmp_path / "loop_b.so")
    (tmp_path / "loop_b.so").symlink_to(tmp_path / "loop_a.so")
    loop = str(tmp_path / "loop_a.so")
    with pytest.raises(vorsa.ModuleError) as e:
        vorsa.load(loop)
    assert "too many levels of symbolic links" in str(e.value)
    assert str(e.value) == cli_error("inspect", loop)
    with pytest.raises(ValueError, match="NUL byte"):
        vorsa.load(DOLVY + "\0.ignored")


def test_a_loaded_module_holds_no_descriptor(tmp_path):
    """Each load's private copy is closed once mapped: distinct modules load beyond the open-file limit."""
    script = f"""
import os, resource, shutil, sys, vorsa
resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))
image = open({DOLVY!r}, "rb").read()
before = len(os.listdir("/proc/self/fd"))
for k in range(150):
    path = os.path.join({str(tmp_path)!r}, f"copy{{k}}.so")
    with open(path, "wb") as f:
        f.write(image + k.to_bytes(4, "little"))  # another file each time, the same module
    m = vorsa.load(path)
    assert not m.eval({{"Sodtok": 2.0, "g": 0.5, "Sdolvy": 2.5}}, {{4: 1.0, 6: 3.0}}).assertion_failed, k
print(len(os.listdir("/proc/self/fd")) - before)
"""
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=240)
    assert r.returncode == 0, r.stderr
    assert int(r.stdout) <= 2, r.stdout


# eval arguments (params, variables), the vorsa eval options giving the same input
EVAL_INPUT_CASES = [
    (({"gravity": 9.81}, None), ["--param", "gravity=9.81"]),
    (({}, {9: 1.0}), ["--var", "9=1"]),
    (({"Sodtok": "1,5"}, None), ["--param", "Sodtok=1,5"]),
]


@pytest.mark.parametrize("python_args,cli_args", EVAL_INPUT_CASES)
def test_bad_eval_input_is_a_value_error_with_the_clis_message(loaded, python_args, cli_args):
    with pytest.raises(ValueError) as e:
        loaded["dolvy_module"].eval(*python_args, allow_missing=True)
    assert str(e.value) == cli_error("eval", DOLVY, "--allow-missing", *cli_args)


def test_a_refused_assertion_is_the_clis_message(vorsa, loaded):
    params = {"Sodtok": 0.0, "g": 9.81, "Sdolvy": 1.0}
    cli = cli_error("simulate", DOLVY, *param_options(params), "--level0", "1", "--stop-time", "10", expect=1)
    with pytest.raises(vorsa.AssertionFailed) as e:
        vorsa.simulate(loaded["dolvy_module"], params, 1.0, 10.0)
    assert str(e.value) == cli
    assert str(e.value).endswith(": the parameter Sodtok = 0 makes it fail (it holds once it is not 0)")
    assert (e.value.message, e.value.identifier, e.value.location) == \
           ("Input must be non zero", "equation_language:matrix:NonZeroInputRequired", "Vorsa.dolvy:36:15-36:27")
    assert isinstance(e.value, vorsa.ModuleError)
    with pytest.raises(vorsa.AssertionFailed) as e:
        vorsa.solve(loaded["dolvy_module"], params, level=1.0)
    assert str(e.value) == cli_error("solve", DOLVY, *param_options(params), "--var", "4=1", expect=1)
    # An evaluation that the assertion refuses shows the same sentence.
    evaluation = loaded["dolvy_module"].eval(params)
    assert "refused: " + cli in repr(evaluation)
    assert html.escape(cli) in evaluation._repr_html_()


# simulate arguments after the module and parameters, the vorsa simulate options
SIMULATE_INPUT_CASES = [
    ((-1.0, 10.0), ["--level0", "-1", "--stop-time", "10"]),
    ((1.0, 0.0), ["--level0", "1", "--stop-time", "0"]),
    ((1.0, float("inf")), ["--level0", "1", "--stop-time", "inf"]),
    ((1.0, 10.0, (), None, 2.0), ["--level0", "1", "--stop-time", "10", "--rtol", "2"]),
]


@pytest.mark.parametrize("python_args,cli_args", SIMULATE_INPUT_CASES)
def test_bad_simulate_input_is_a_value_error_with_the_clis_message(vorsa, loaded, python_args, cli_args):
    params = {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1.0}
    with pytest.raises(ValueError) as e:
        vorsa.simulate(loaded["dolvy_module"], params, *python_args)
    assert str(e.value) == cli_error("simulate", DOLVY, *param_options(params), *cli_args)


def test_a_module_that_is_not_a_tank(vorsa):
    m = vorsa.load(OTHER_LAYOUT)
    with pytest.raises(ValueError) as e:
        vorsa.simulate(m, {}, 1.0, 10.0, allow_missing=True)
    assert str(e.value) == cli_error("simulate", OTHER_LAYOUT, "--allow-missing", "--level0", "1", "--stop-time", "10")


def test_ctrl_c_is_still_a_keyboard_interrupt_after_loading():
    # The containment takes SIGINT over to kill its children; the interpreter
    # gets its own handler back.
    code = ("import os, signal, sys, vorsa\n"
            "vorsa.load(sys.argv[1])\n"
            "vorsa.check(sys.argv[1], select='elf.needed')\n"
            "try:\n"
            "    os.kill(os.getpid(), signal.SIGINT)\n"
            "    for _ in range(1000000): pass\n"
            "    print('not interrupted')\n"
            "except KeyboardInterrupt:\n"
            "    print('KeyboardInterrupt')\n")
    r = subprocess.run([sys.executable, "-c", code, DOLVY], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout.strip()) == (0, "KeyboardInterrupt"), r.stderr


# One case per kind that Python raises, each from a real fault: the class is the package's table's.
KIND_CASES = [
    ("bad_input", lambda v, m: v.simulate(m, {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1.0}, -1.0, 10.0)),
    ("module", lambda v, m: v.load(hostile("crash_builder"), timeout=1.0)),
    ("assertion", lambda v, m: v.simulate(m, {"Sodtok": 0.0, "g": 9.81, "Sdolvy": 1.0}, 1.0, 10.0)),
    ("failure", lambda v, m: v.solve(m, {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1.0}, level=-1.0)),
    ("time_limit", lambda v, m: v.simulate(m, {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1.0}, 1.0, 1e6,
                                           output_interval=1e-3, timeout=0.001)),
]


def test_the_error_table_covers_every_kind(vorsa):
    from vorsa import _core, _errors
    assert list(_errors.CLASSES) == list(_core.error_kinds)


@pytest.mark.parametrize("kind,run", KIND_CASES, ids=[k for k, _ in KIND_CASES])
def test_each_kind_raises_its_class(vorsa, loaded, kind, run):
    from vorsa import _errors
    with pytest.raises(_errors.CLASSES[kind]) as e:
        run(vorsa, loaded["dolvy_module"])
    # The most specific class of the table: an assertion is a ModuleError too, but no other kind is an assertion.
    others = [c for k, c in _errors.CLASSES.items() if c is not None and k != kind and issubclass(c, _errors.CLASSES[kind])]
    assert not any(isinstance(e.value, c) for c in others), type(e.value)


PARAMS = {"Sodtok": 0.01, "g": 9.81, "Sdolvy": 1.0}
BOOL_CASES = {
    "parameter": lambda v, m: m.eval({**PARAMS, "g": True}, {4: 1.0}),
    "numpy parameter": lambda v, m: m.bind({**PARAMS, "Sdolvy": np.bool_(False)}),
    "variable": lambda v, m: m.eval(PARAMS, {4: True}),
    "variable array": lambda v, m: m.eval(PARAMS, {4: np.array([True, False])}),
    "variable list": lambda v, m: m.eval(PARAMS, [0, 0, 0, 0, False]),
    "level": lambda v, m: v.solve(m, PARAMS, level=True),
    "level0": lambda v, m: v.simulate(m, PARAMS, True, 10.0),
    "inflow": lambda v, m: v.simulate(m, PARAMS, 1.0, 10.0, inflows=[True]),
}


@pytest.mark.parametrize("case", BOOL_CASES)
def test_a_bool_is_not_a_number(vorsa, loaded, case):
    with pytest.raises(ValueError, match="a bool, not a number"):
        BOOL_CASES[case](vorsa, loaded["dolvy_module"])
