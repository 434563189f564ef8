"""Progress bars as a user sees them: sweeps and checks run by a real interpreter on a pseudo-terminal or a pipe.

By default a bar shows where stderr is a terminal, and nothing where it is not. On a terminal the bar ends its
line however the work ends: at 100 % with its rate, or where Ctrl-C, SIGTERM or an error stopped it, saying which,
before anything the script prints after; never a bar left open mid-line.
"""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest

from conftest import HOSTILE_DIR, module_path

SCRIPT = r"""
import os, sys
import numpy as np
import vorsa

face, module_file, size = sys.argv[1], sys.argv[2], sys.argv[3]
module = vorsa.load(module_file)
if size == "long":  # minutes of work: Ctrl-C comes well before its end
    grid = {"Sodtok": np.geomspace(1e-3, 1e-1, 400), "Sdolvy": np.linspace(0.5, 3.0, 500)}
    params, run = {"g": 9.81}, dict(level0=2.0, stop_time=1e5)
elif size == "crash":  # levels that drain below where hostile_crash_at_level crashes, then one that crosses it
    grid = {"level0": [*np.linspace(0.01, 0.2, 3000), 1.0]}
    params, run = {"S": 1.0}, dict(stop_time=100.0)
else:
    grid = {"Sodtok": np.geomspace(1e-3, 1e-1, 20), "Sdolvy": np.linspace(0.5, 3.0, 20)}
    params, run = {"g": 9.81}, dict(level0=2.0, stop_time=1e5)

def sweep(executor=None):
    return vorsa.sweep(module, params, grid, executor=executor, threads=2, chunk_size=50, **run)

try:
    if face == "threads":
        sweep()
    elif face == "processes":
        import concurrent.futures, multiprocessing, signal
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"),
                                                    initializer=signal.signal,
                                                    initargs=(signal.SIGINT, signal.SIG_IGN)) as pool:
            sweep(pool)
    elif face == "dask":
        import distributed
        with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True, host="127.0.0.1",
                                      dashboard_address=":0", worker_dashboard_address=None,
                                      local_directory=os.path.join(os.getcwd(), "dask-scratch")) as cluster, \
                distributed.Client(cluster) as client:
            sweep(client)
    elif face == "check":
        vorsa.check(module_file, select="elf|protocol" if size == "short" else None, seed=7,
                    cases=100 if size == "short" else 1_000_000)
    print("@@ returned", flush=True)
except BaseException as e:
    print("@@ raised", type(e).__name__, flush=True)
"""

FACES = ["threads", "processes", "dask", "check"]
UNIT = {"threads": "sim", "processes": "sim", "dask": "sim", "check": "check"}


def needs(face):
    if face == "dask":
        pytest.importorskip("distributed")
    pytest.importorskip("tqdm")


def command(face, module, size):
    return [sys.executable, "-c", SCRIPT, face, module, size]


def on_a_terminal(tmp_path, face, module, size, interrupt=None):
    """What the script writes on a pseudo-terminal of 100 columns (stdout and stderr both), line ends as written,
    and its exit status; the signal ``interrupt`` (SIGINT: Ctrl-C) is sent once the bar has shown some progress."""
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    attributes = termios.tcgetattr(follower)
    attributes[1] &= ~termios.ONLCR  # "\n" as written, not "\r\n"
    termios.tcsetattr(follower, termios.TCSANOW, attributes)
    proc = subprocess.Popen(command(face, module, size), stdin=follower, stdout=follower, stderr=follower,
                            cwd=tmp_path, start_new_session=True)
    os.close(follower)
    out, sent = b"", False
    started = time.monotonic()
    deadline = started + 240
    try:
        while time.monotonic() < deadline and (sent or not interrupt or time.monotonic() < started + 60):
            if not select.select([leader], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(leader, 1 << 16)
            except OSError:  # EIO: every writer has closed the terminal
                break
            if not chunk:
                break
            out += chunk
            if interrupt and not sent and re.search(rb"\r[^\r]*\| *[1-9]\d*/\d+ ", out):
                os.kill(proc.pid, interrupt)
                sent = True
        proc.wait(timeout=max(1.0, deadline - time.monotonic()))
    finally:
        os.close(leader)
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    assert not interrupt or sent, f"no progress shown to interrupt:\n{out.decode(errors='replace')}"
    return out.decode(), proc.returncode


def last_bar(out, face, said=True):
    """The bar's last state and what the script said after it (nothing when not ``said``); fails unless the bar
    ended its line first."""
    assert not said or "@@ " in out, out
    before, ending = out.rsplit("@@ ", 1) if said else (out, "")
    bar = before.split("\r")[-1]
    assert bar.startswith(f"vorsa.{'check' if face == 'check' else 'sweep'}: "), repr(before[-500:])
    assert bar.endswith("\n") and bar.count("\n") == 1, repr(bar)  # closed: its line ended, nothing else after it
    return bar.rstrip("\n"), ending.strip()


# The figures a tqdm bar ends with: done/total [elapsed<remaining, rate].
FIGURES = r"(\d+)/(\d+) \[\d\d:\d\d<\d\d:\d\d, +(\d[\d.]*{u}/s|\d[\d.]*s/{u})(, \w+)?\]$"


@pytest.mark.parametrize("face", FACES)
def test_the_default_shows_a_bar_on_a_terminal_and_nothing_on_a_pipe(tmp_path, face):
    needs(face)
    module = module_path("dolvy_module")
    out, status = on_a_terminal(tmp_path, face, module, "short")
    bar, ending = last_bar(out, face)
    assert (ending, status) == ("returned", 0)
    figures = re.search(FIGURES.format(u=UNIT[face]), bar)
    assert figures and figures[1] == figures[2] and figures[4] is None and "100%|" in bar, bar
    if face != "check":
        assert figures[2] == "400"
    p = subprocess.run(command(face, module, "short"), capture_output=True, text=True, timeout=240, cwd=tmp_path)
    assert (p.returncode, p.stdout) == (0, "@@ returned\n"), p.stderr
    assert "vorsa." not in p.stderr and "\r" not in p.stderr, p.stderr  # no bar (Dask may log its own)


# The signal, and how the script ends: what it raises, or None where SIGTERM ends the process as it would have.
SIGNALS = [("threads", signal.SIGINT, "Interrupted"), ("threads", signal.SIGTERM, "Interrupted"),
           ("processes", signal.SIGINT, "Interrupted"), ("check", signal.SIGINT, "KeyboardInterrupt"),
           ("check", signal.SIGTERM, None)]


@pytest.mark.parametrize("face,signum,raised", SIGNALS,
                         ids=[f"{f}-{signal.Signals(n).name}" for f, n, _ in SIGNALS])
def test_a_signal_leaves_the_bar_closed_where_it_stopped(tmp_path, face, signum, raised):
    needs(face)
    out, status = on_a_terminal(tmp_path, face, module_path("dolvy_module"), "long", interrupt=signum)
    bar, ending = last_bar(out, face, said=raised is not None)
    assert (ending, status) == ((f"raised {raised}", 0) if raised else ("", -signal.SIGTERM))
    figures = re.search(FIGURES.format(u=UNIT[face]), bar)
    assert figures and 0 < int(figures[1]) < int(figures[2]), bar
    assert figures[4] == (", interrupted" if raised else ", terminated"), bar


@pytest.mark.parametrize("face", ["threads", "processes"])
def test_an_error_mid_sweep_leaves_the_bar_closed_where_it_stopped(tmp_path, face):
    needs(face)
    hostile = os.path.join(HOSTILE_DIR, "hostile_crash_at_level.so")
    out, status = on_a_terminal(tmp_path, face, hostile, "crash")
    bar, ending = last_bar(out, face)
    assert (ending, status) == ("raised ModuleError", 0)
    figures = re.search(FIGURES.format(u="sim"), bar)
    assert figures and int(figures[1]) < int(figures[2]) == 3001 and figures[4] == ", failed", bar
