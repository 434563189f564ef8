"""simulate and sweep run the module in a child process: a module whose callbacks crash, spin or _exit(0) only at
levels from 0.25 to 0.35 (which every drain crosses, and no probe of load looks at) raises, and the interpreter
goes on; the results are those of the in-process runs bit for bit.

Each hostile run is a script of its own in a fresh interpreter with a time bound, so that a run that ends the
interpreter or hangs fails the test instead of taking pytest with it.
"""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import HOSTILE_DIR, module_path

SCRIPT = r"""
import json, os, sys, time
import numpy as np
import vorsa

face, hostile, good = sys.argv[1], sys.argv[2], sys.argv[3]
limit = {"timeout": 1} if "spin" in hostile else {}  # a time limit only where it matters
module = vorsa.load(hostile)
vary = {"S": np.linspace(0.5, 2.0, 24)}

def run(executor=None):
    if face == "simulate":
        return vorsa.simulate(module, {"S": 1.0}, 1.0, 100.0, **limit)
    return vorsa.sweep(module, {}, vary, level0=1.0, stop_time=100.0, executor=executor, threads=4, **limit)

started = time.monotonic()
try:
    if face in ("simulate", "threads"):
        run()
    elif face == "processes":
        import concurrent.futures, multiprocessing
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
            run(pool)
    elif face == "dask":
        import distributed
        with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, host="127.0.0.1",
                                      dashboard_address=None, worker_dashboard_address=None,
                                      local_directory=os.path.join(os.getcwd(), "dask-scratch")) as cluster, \
                distributed.Client(cluster) as client:
            started = time.monotonic()
            run(client.get_executor())
    raised = None
except BaseException as e:
    raised = [type(e).__name__, str(e)]
seconds = time.monotonic() - started
# The interpreter goes on: a later simulation of a good module runs.
after = vorsa.simulate(vorsa.load(good), {"Sdolvy": 1.0, "g": 9.81, "Sodtok": 0.01}, 2.0, 10.0)
print(json.dumps({"raised": raised, "seconds": seconds, "after": len(after.t)}), flush=True)
"""

# Each fixture, and what a run of it must raise: the class and words of the message. (With many threads in the
# child, the phase named is the one the child's threads entered last.)
HOSTILE = [
    ("crash", "ModuleError", "the module crashed with SIGSEGV (Segmentation fault) in "),
    ("spin", "TimeoutError", "did not return within 1 s"),
    ("exit", "ModuleError", "the module ended the process with exit status 0 in "),
    # execve("/bin/sh") in the child, with the other threads of a sweep's child at work: an exit all the same.
    ("exec", "ModuleError", "the module ended the process with exit status 0 in "),
]
FACES = ["simulate", "threads", "processes", "dask"]


@pytest.mark.parametrize("face", FACES)
@pytest.mark.parametrize("act,error,words", HOSTILE)
def test_a_module_that_misbehaves_mid_drain_raises_and_the_interpreter_goes_on(tmp_path, face, act, error, words):
    if face == "dask":
        pytest.importorskip("distributed")
    hostile = os.path.join(HOSTILE_DIR, f"hostile_{act}_at_level.so")
    try:
        p = subprocess.run([sys.executable, "-c", SCRIPT, face, hostile, module_path("dolvy_module")],
                           capture_output=True, text=True, timeout=60, cwd=tmp_path)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{face} of {act} still running after 60 s")
    assert p.returncode == 0 and p.stdout, f"exit {p.returncode}, stderr:\n{p.stderr[-2000:]}"
    out = json.loads(p.stdout.splitlines()[-1])
    assert out["raised"] is not None, f"{face} of {act} raised nothing"
    kind, message = out["raised"]
    assert kind == error and words in message and hostile in message, out
    assert out["seconds"] < 20  # a hang is caught at the time limit of 1 s, not at the whole run's
    assert out["after"] == 101


def test_ctrl_c_during_a_contained_simulation_is_keyboard_interrupt(tmp_path):
    script = r"""
import os, signal, sys, threading, vorsa
module = vorsa.load(sys.argv[1])
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    vorsa.simulate(module, {"S": 1.0}, 1.0, 100.0, timeout=30)
    print("returned")
except KeyboardInterrupt:
    print("interrupted")
print(len(vorsa.simulate(vorsa.load(sys.argv[2]), {"Sdolvy": 1.0, "g": 9.81, "Sodtok": 0.01}, 2.0, 10.0).t))
"""
    hostile = os.path.join(HOSTILE_DIR, "hostile_spin_at_level.so")
    p = subprocess.run([sys.executable, "-c", script, hostile, module_path("dolvy_module")], capture_output=True,
                       text=True, timeout=20, cwd=tmp_path)
    assert p.returncode == 0 and p.stdout.split() == ["interrupted", "101"], p.stderr[-2000:]


DOLVY = {"Sdolvy": 1.0, "g": 9.81}


@pytest.mark.parametrize("run", [dict(level0=2.0, stop_time=300.0), dict(level0=1.5, stop_time=50.0, inflows=[0.003],
                                                                         output_times=[0.5, 7.25, 49.0])])
def test_a_contained_simulation_is_the_in_process_one_bit_for_bit(vorsa, loaded, run):
    module = loaded["dolvy_module"]
    params = {**DOLVY, "Sodtok": 0.01}
    contained = vorsa.simulate(module, params, **run)
    assert contained == vorsa.simulate(module, params, **run, contained=False)
    for a, b in ((contained.t, vorsa.simulate(module, params, **run, contained=False).t),):
        assert a.tobytes() == b.tobytes()


def test_a_contained_sweep_is_the_in_process_one_bit_for_bit(vorsa, loaded):
    import concurrent.futures
    import multiprocessing
    module = loaded["dolvy_module"]
    # Points that empty, points that reach the stop time, and points whose assertion refuses them (a zero opening).
    vary = {"Sodtok": [0.0, *np.geomspace(0.004, 0.05, 6)], "level0": [0.5, 2.0]}
    run = dict(stop_time=300.0, errors="record")
    expected = vorsa.sweep(module, DOLVY, vary, **run, contained=False)
    assert set(expected["error"]) == {"", "assertion"} and any(expected["error_identifier"])
    assert vorsa.sweep(module, DOLVY, vary, **run, threads=3) == expected
    with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn")) as pool:
        assert vorsa.sweep(module, DOLVY, vary, **run, executor=pool, chunk_size=3) == expected


def test_a_timer_the_module_arms_while_loaded_here_is_off_after_the_call(tmp_path):
    """The module arms a 50 ms timer (setitimer) in its builder, which also runs in this process when it is
    loaded: the timer is off once load returns, so its SIGALRM does not end the interpreter 50 ms later."""
    script = r"""
import signal, sys, time, vorsa
vorsa.load(sys.argv[1])
print(signal.getitimer(signal.ITIMER_REAL)[0])
time.sleep(0.2)
print("alive")
"""
    hostile = os.path.join(HOSTILE_DIR, "hostile_timer_builder.so")
    p = subprocess.run([sys.executable, "-c", script, hostile], capture_output=True, text=True, timeout=20,
                       cwd=tmp_path)
    assert p.returncode == 0 and p.stdout.split() == ["0.0", "alive"], (p.returncode, p.stdout, p.stderr[-2000:])


LOADING_SCRIPT = r"""
import os, signal, sys, vorsa
which = sys.argv[2]
before = os.getcwd()
vorsa.load(sys.argv[1])
if which == "stdin":
    print(repr(sys.stdin.read()))
elif which == "sigint":
    try:
        os.kill(os.getpid(), signal.SIGINT)
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted")
elif which == "chdir":
    print(os.getcwd() == before)
elif which == "fork":
    with open("/proc/thread-self/children") as f:
        print(repr(f.read().strip()))
"""

# Loading also runs module code in this process (its initialisers, and its entry point and builder where the
# declaration is made again here): what it does to the interpreter's stdin, signals, directory and children is
# undone, so the script goes on as before.
LOADING = [
    ("stdin_ctor", "stdin", "'a\\nb\\n'"),
    ("sigint_ctor", "sigint", "interrupted"),
    ("chdir_builder_fills", "chdir", "True"),
    ("fork_builder_fills", "fork", "''"),
]


@pytest.mark.parametrize("name,which,printed", LOADING)
def test_what_loading_does_to_the_interpreter_is_undone(tmp_path, name, which, printed):
    hostile = os.path.join(HOSTILE_DIR, f"hostile_{name}.so")
    try:
        p = subprocess.run([sys.executable, "-c", LOADING_SCRIPT, hostile, which], input="a\nb\n",
                           capture_output=True, text=True, timeout=20, cwd=tmp_path)
    except subprocess.TimeoutExpired:
        pytest.fail(f"loading {name} left the script's pipes open for 20 s")
    assert p.returncode == 0 and p.stdout.strip() == printed, (p.returncode, p.stdout, p.stderr[-2000:])
