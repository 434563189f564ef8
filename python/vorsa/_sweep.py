"""Sweeps: one simulation per point of a grid, on threads, a process pool or a Dask cluster.

On the sweep's own threads the whole grid is one call into C++, the GIL
released throughout: threads of the C++ side pull chunks of points from a
shared position as they free up and write each point's summary into its
row, and this thread wakes only to show progress and to see Ctrl-C.

On an executor the grid is cut into slices, each one task of the executor. A task is the
plain function ``_run_slice`` with plain arguments (the module, or its path
and file identity for another process; the fixed parameters; the varied
names and the slice's values; the run's options), so that submitting it
costs a process pool or a Dask client little. Slices are submitted a few per
worker at a time and sized from the time the finished ones took, so that
each runs about ``_SLICE_SECONDS``: long enough that a task's overhead does
not count, short enough that an interrupted sweep stops soon. The simulations
of a slice run to its end in C++ (the GIL released); the slice is the unit
in which a sweep is interrupted, cancelled and shown as progress.
"""

from __future__ import annotations

import collections.abc
import concurrent.futures as cf
import contextlib
import html
import math
import os
import re
import signal
import sys
import threading
import time
import types
from typing import Any, Callable, Iterator, Mapping, Sequence

import numpy as np

from . import _core

# What one slice should take: the bound on how long an interrupted sweep
# waits for its running slices, and many times a task's overhead.
_SLICE_SECONDS = 0.1
# How long an interrupted sweep waits for the slices that are running on an
# executor it did not make (it cannot stop them; they are abandoned after).
_ABANDON_SECONDS = 0.2
_POLL_SECONDS = 0.05

_RUN_OPTIONS = ("level0", "stop_time", "rtol")
# The inflows by their roles, as ``vorsa inspect`` names them: "inflow" for
# a tank's only one, "inflow1", "inflow2", ... where it has several.
_INFLOW = re.compile(r"inflow([1-9]\d*)?$")
# What looks like an inflow's name, the role names and others ("inflow0").
INFLOW_LIKE = re.compile(r"inflow\d*$")

# The columns a slice returns, after the varied names.
RESULT_COLUMNS = ("stop_reason", "end_time", "final_level", "final_flow", "rows", "steps", "residual_evaluations",
                  "jacobian_evaluations", "nonlinear_iterations")
# What errors="record" adds: the kind ("" where the point ran), vorsa's
# message, and for a refused assertion the module's identifier and location.
ERROR_COLUMNS = ("error", "error_message", "error_identifier", "error_location")


def _is_run_option(name: str) -> bool:
    return name in _RUN_OPTIONS or inflow_index(name) is not None


def inflow_index(name: str) -> int | None:
    """The position among the tank's inflows of the varied name ``inflow`` (0) or ``inflowK`` (K - 1), else None."""
    m = _INFLOW.match(name)
    return None if m is None else int(m.group(1)) - 1 if m.group(1) else 0


# ---- where a slice runs ------------------------------------------------------------

_loaded: dict[tuple[str, tuple[int, ...]], Any] = {}
_loaded_lock = threading.Lock()


def _identity(path: str) -> tuple[int, ...]:
    st = os.stat(path)
    return (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)


def _module_for(path: str, identity: tuple[int, ...]) -> Any:
    """This process's module for the file ``path`` as it was when the sweep started: loaded once per process."""
    key = (path, tuple(identity))
    with _loaded_lock:
        core = _loaded.get(key)
        if core is None:
            if _identity(path) != key[1]:
                raise _core.ModuleError(f"{path}: the module file changed after the sweep started")
            core = _loaded[key] = _core.load(path, None)
        return core


def _run_slice(module: Any, params: dict[str, Any], names: list[str], values: np.ndarray,
               options: tuple[Any, ...]) -> dict[str, Any]:
    """The simulations of one slice of a sweep's grid, where the executor runs it.

    ``module`` is the loaded module (in this process) or its (path, file
    identity). ``names`` are the varied names, ``values`` one row per point;
    the run options among them (level0, stop_time, rtol, the inflows by role) override
    ``options`` = (level0, stop_time, inflows, output_interval, rtol,
    contained, timeout). Contained, the slice runs in one child process;
    otherwise points in a row with the same run options run in one call of
    the C++ rows.
    """
    start = time.perf_counter()
    core = _module_for(*module) if isinstance(module, tuple) else module
    level0, stop_time, inflows, interval, rtol, contained, _ = options
    if contained:
        out = _run_grid(core, params, names, values, options, 1, None, None)
        if out["stopped_by"] is not None:  # Ctrl-C reached this worker too
            raise out["stopped_by"]
        out = {c: out[c] for c in (*RESULT_COLUMNS, "stop_reason_names", "errors")}
        out["seconds"] = time.perf_counter() - start
        return out
    varied_options = [k for k, n in enumerate(names) if _is_run_option(n)]
    param_columns = [k for k, n in enumerate(names) if not _is_run_option(n)]
    param_names = [names[k] for k in param_columns]
    n = len(values)
    if varied_options:
        keys = values[:, varied_options]
        cuts = [0, *(np.flatnonzero(np.any(keys[1:] != keys[:-1], axis=1)) + 1).tolist(), n]
    else:
        cuts = [0, n]
    parts: list[dict[str, Any]] = []
    errors: list[tuple[Any, ...]] = []
    for a, b in zip(cuts[:-1], cuts[1:]):
        run = {"level0": level0, "stop_time": stop_time, "rtol": rtol}
        run_inflows = list(inflows)
        for k in varied_options:
            name, value = names[k], float(values[a, k])
            i = inflow_index(name)
            if i is not None:
                run_inflows += [0.0] * (i + 1 - len(run_inflows))
                run_inflows[i] = value
            else:
                run[name] = value
        # The rows run to their end in C++, so a sweep stops between slices; a
        # hook that the C++ rows check between simulations would be given here.
        part = core.simulate_rows(params, param_names, values[a:b][:, param_columns], run["level0"],
                                  run["stop_time"], run_inflows, interval, run["rtol"])
        errors += [(a + e[0], *e[1:]) for e in part["errors"]]
        parts.append(part)
    out: dict[str, Any] = {c: np.concatenate([np.asarray(p[c]) for p in parts]) for c in RESULT_COLUMNS}
    out["stop_reason_names"] = parts[0]["stop_reason_names"]
    out["errors"] = errors
    out["seconds"] = time.perf_counter() - start
    return out


def _run_on_threads(core: Any, params: dict[str, Any], names: list[str], grid: np.ndarray, options: tuple[Any, ...],
                    threads: int, chunk_size: int | None, bar: Progress) -> dict[str, Any]:
    """The whole grid in one call of the C++ rows on ``threads`` threads: the columns of the points that ran.

    "point" holds their positions in the grid; "stopped_by" the
    KeyboardInterrupt (Ctrl-C, SIGTERM, the progress callback's) or other
    exception of the progress callback that stopped the run, else None.
    """
    return _run_grid(core, params, names, grid, options, threads, chunk_size,
                     bar.catch_up if bar.reports else None)


def _run_grid(core: Any, params: dict[str, Any], names: list[str], grid: np.ndarray, options: tuple[Any, ...],
              threads: int, chunk_size: int | None, on_progress: Callable[[int], None] | None) -> dict[str, Any]:
    """The grid in one call of the C++ grid, its varied run options as columns of their own."""
    varied_options = [k for k, n in enumerate(names) if _is_run_option(n)]
    param_columns = [k for k, n in enumerate(names) if not _is_run_option(n)]
    columns: dict[str, int | None] = {"level0_column": None, "stop_time_column": None, "rtol_column": None}
    inflow_columns = []
    for j, k in enumerate(varied_options):
        i = inflow_index(names[k])
        if i is not None:
            inflow_columns.append((i, j))
        else:
            columns[f"{names[k]}_column"] = j
    level0, stop_time, inflows, interval, rtol, contained, timeout = options
    return core.simulate_grid(params, [names[k] for k in param_columns],
                              np.ascontiguousarray(grid[:, param_columns]),
                              np.ascontiguousarray(grid[:, varied_options]), **columns, inflow_columns=inflow_columns,
                              level0=level0, stop_time=stop_time, inflows=inflows, output_interval=interval,
                              rtol=rtol, threads=threads, chunk=chunk_size or 0, on_progress=on_progress,
                              contained=contained, timeout=timeout)


class _Tasks:
    """Slices as the tasks of a ``concurrent.futures`` executor: submitted, waited for and cancelled one by one."""

    def __init__(self, executor: cf.Executor):
        self.executor = executor

    def submit(self, calls: Sequence[tuple[Any, ...]]) -> list[Any]:
        return [self.executor.submit(_run_slice, *c) for c in calls]

    def wait(self, running: Mapping[Any, Any], timeout: float) -> set[Any]:
        return cf.wait(running, timeout=timeout, return_when=cf.FIRST_COMPLETED)[0]

    def outcomes(self, done: Sequence[Any]) -> list[tuple[str, Any]]:
        """("done", result), ("error", exception) or ("cancelled", None) for each finished task, in order."""
        out: list[tuple[str, Any]] = []
        for f in done:
            if f.cancelled():
                out.append(("cancelled", None))
                continue
            error = f.exception()
            out.append(("error", error) if error is not None else ("done", f.result()))
        return out

    def cancel(self, futures: Sequence[Any]) -> None:
        for f in futures:
            f.cancel()


class _DaskTasks(_Tasks):
    """Slices as the tasks of a Dask client, in as few round trips as its API allows.

    All the slices of a round go in one ``client.map`` (pure=False: no
    hashing of the arguments), the finished ones come back in one
    ``client.gather``, and cancelling is one message.
    """

    def __init__(self, executor: cf.Executor, client: Any):
        import distributed
        super().__init__(executor)
        self.client = client
        self.finished = distributed.as_completed([], loop=client.loop)

    def submit(self, calls: Sequence[tuple[Any, ...]]) -> list[Any]:
        futures: list[Any] = self.client.map(_run_slice, *(list(a) for a in zip(*calls)), pure=False)
        self.finished.update(futures)
        return futures

    def wait(self, running: Mapping[Any, Any], timeout: float) -> set[Any]:
        # as_completed queues a finished future, then notifies its condition:
        # looking at the queue under the condition misses no notice.
        ready = self.finished.thread_condition
        with ready:
            if not self.finished.has_ready():
                ready.wait(timeout)
        return {f for f in self.finished.next_batch(block=False) if f in running}

    def outcomes(self, done: Sequence[Any]) -> list[tuple[str, Any]]:
        good = [f for f in done if f.status == "finished"]
        results = dict(zip(good, self.client.gather(good))) if good else {}
        return [("done", results[f]) if f in results else ("error", f.exception()) if f.status == "error"
                else ("cancelled", None) for f in done]

    def cancel(self, futures: Sequence[Any]) -> None:
        if futures:
            self.client.cancel(list(futures))


def _tasks(executor: cf.Executor) -> _Tasks:
    client = getattr(executor, "_client", None)
    if client is not None and type(executor).__module__.startswith("distributed"):
        return _DaskTasks(executor, client)
    return _Tasks(executor)


def _submit(tasks: _Tasks, calls: Sequence[tuple[Any, ...]]) -> list[Any]:
    """The futures of the slices ``calls`` (the arguments of ``_run_slice`` each), submitted at once."""
    return tasks.submit(calls)


def _as_a_dask_library(executor: cf.Executor | None) -> contextlib.AbstractContextManager[Any]:
    """On a Dask client, this package counts as a library that wraps Dask's calls.

    For its dashboard, a Dask client reads the source of the first frame
    outside such libraries on every submit, which would be a frame of this
    package each time; Dask's option for libraries that wrap its calls lets
    it look at the caller's frame instead.
    """
    if executor is None or not type(executor).__module__.startswith("distributed"):
        return contextlib.nullcontext()
    import dask
    key = "distributed.diagnostics.computations.ignore-modules"
    known = list(dask.config.get(key, []))
    return contextlib.nullcontext() if __package__ in known else dask.config.set({key: [*known, __package__]})


def _worker_count(executor: cf.Executor | None, threads: int | None) -> int:
    if executor is None:
        return threads if threads is not None else (os.cpu_count() or 1)
    client = getattr(executor, "_client", None)  # a Dask client's executor
    if client is not None:
        try:
            return max(1, sum(client.nthreads().values()))
        except Exception:  # noqa: BLE001 - any client: fall back to the CPUs
            pass
    n = getattr(executor, "_max_workers", None)  # thread and process pools
    return n if isinstance(n, int) and n > 0 else (os.cpu_count() or 1)


# ---- stopping -------------------------------------------------------------------------


class Interrupted(KeyboardInterrupt):
    """Ctrl-C (SIGINT) or SIGTERM stopped a sweep.

    A ``KeyboardInterrupt``: ``result`` is the ``SweepResult`` of the points
    that finished (``complete`` False), ``signal`` the signal's number. The
    pending slices were cancelled and the sweep's own threads have ended.
    """

    def __init__(self, result: SweepResult, signal_number: int):
        super().__init__(result.message)
        self.result = result
        self.signal = signal_number

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.result, self.signal))


class _Terminate(KeyboardInterrupt):
    """SIGTERM, raised in the main thread while a sweep runs there."""


def _signal_of(interrupt: KeyboardInterrupt) -> int:
    return signal.SIGTERM if isinstance(interrupt, _Terminate) else signal.SIGINT


class _OnSigterm:
    """While work runs in the main thread with SIGTERM's default action, SIGTERM calls ``_handle`` instead."""

    def __enter__(self) -> Any:
        self._installed = False
        if threading.current_thread() is threading.main_thread() and \
                signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            signal.signal(signal.SIGTERM, self._handle)
            self._installed = True
        return self

    def _handle(self, signum: int, frame: Any) -> None:
        raise NotImplementedError

    def __exit__(self, *exc: Any) -> None:
        if self._installed:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)


class _SigtermAsInterrupt(_OnSigterm):
    """While a sweep runs in the main thread with SIGTERM's default action, SIGTERM stops it as Ctrl-C does."""

    def _handle(self, signum: int, frame: Any) -> None:
        raise _Terminate()


class EndBarOnSigterm(_OnSigterm):
    """While work with a bar made here runs in the main thread with SIGTERM's default action: SIGTERM ends the bar's
    line ("terminated"), then ends the process as it would have (by SIGTERM)."""

    def __init__(self, bar: Callable[[], Progress | None]):
        self._bar = bar

    def _handle(self, signum: int, frame: Any) -> None:
        bar = self._bar()
        try:
            if bar is not None:
                bar.close(outcome="terminated")
        finally:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGTERM)


class _SignalsAsFlags:
    """While a sweep waits for an executor's tasks in the main thread: Ctrl-C and SIGTERM noted, raised by ``check``.

    Raised where the signal arrives, a KeyboardInterrupt could land in a
    finalizer (a Dask future's, when the sweep drops a finished one), which
    Python reports and ignores; noted, the sweep raises it itself between
    waits. Only handlers that would raise (Ctrl-C's default, SIGTERM's
    default action) are replaced, and put back on exit.
    """

    def __enter__(self) -> _SignalsAsFlags:
        self.arrived: list[int] = []
        self._replaced: list[tuple[int, Any]] = []
        if threading.current_thread() is threading.main_thread():
            for signum, default in ((signal.SIGINT, signal.default_int_handler), (signal.SIGTERM, signal.SIG_DFL)):
                if signal.getsignal(signum) is default:
                    self._replaced.append((signum, signal.signal(signum, self._note)))
        return self

    def _note(self, signum: int, frame: Any) -> None:
        self.arrived.append(signum)

    def check(self) -> None:
        """KeyboardInterrupt (Ctrl-C) or _Terminate (SIGTERM) if one arrived since the last check."""
        if self.arrived:
            signum = self.arrived[0]
            self.arrived.clear()
            raise _Terminate() if signum == signal.SIGTERM else KeyboardInterrupt()

    def __exit__(self, kind: Any, *exc: Any) -> None:
        for signum, handler in reversed(self._replaced):
            signal.signal(signum, handler)
        if self.arrived and kind is None:  # after the last check: delivered to the handler it was meant for
            signal.raise_signal(self.arrived[0])


# ---- progress ----------------------------------------------------------------------------


def _in_jupyter_kernel() -> bool:
    """Whether this runs in a Jupyter kernel (a notebook, or a console on a kernel): IPython's shell of a kernel app."""
    ipython = sys.modules.get("IPython")
    try:
        shell = ipython.get_ipython() if ipython is not None else None  # type: ignore[attr-defined]
        return shell is not None and "IPKernelApp" in shell.config
    except Exception:  # noqa: BLE001 - an IPython of another shape: not a kernel
        return False


def _stderr_is_a_terminal() -> bool:
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (AttributeError, ValueError):  # replaced by an object without isatty, or closed
        return False


def _tqdm() -> Any:
    try:
        import tqdm
    except ImportError as e:  # pragma: no cover - depends on the machine
        raise ImportError("a progress bar needs tqdm (Debian: python3-tqdm)") from e
    return tqdm


def shows_by_default() -> bool:
    """Whether ``progress=None`` shows a bar here: in a Jupyter kernel, or where stderr is a terminal, with tqdm."""
    if not (_in_jupyter_kernel() or _stderr_is_a_terminal()):
        return False
    try:
        _tqdm()
    except ImportError:  # pragma: no cover - depends on the machine
        return False
    return True


def reports(progress: Any) -> bool:
    """Whether ``progress=`` asks for anything to be told: a bar shown by default here, or anything but False."""
    return shows_by_default() if progress is None else progress is not False


# The width of the text bar in a notebook cell, which has no terminal to measure.
_CELL_COLUMNS = 90


def _bar_here(total: int, desc: str, unit: str) -> Any:
    """tqdm's text bar for where this runs: in a Jupyter kernel on the cell's output (stdout), elsewhere on stderr.

    In a notebook the text bar is what a saved or exported notebook shows
    (its last state; a widget's state is not kept), it needs no ipywidgets,
    and nothing reaches the cell's stderr: tqdm.auto is not used, as in a
    notebook it warns on stderr whichever bar it chooses.
    ``progress=tqdm.notebook.tqdm`` asks for the widget.
    """
    tqdm = _tqdm()
    if _in_jupyter_kernel():
        return tqdm.tqdm(total=total, desc=desc, unit=unit, file=sys.stdout, ncols=_CELL_COLUMNS)
    return tqdm.tqdm(total=total, desc=desc, unit=unit, file=sys.stderr)


class Progress:
    """Reports finished work (points of a sweep, checks) to what ``progress=`` names.

    None: tqdm's bar where it can be seen (a notebook, or stderr on a
    terminal), nothing elsewhere; True: tqdm's bar wherever this runs.
    A bar made here is closed by ``close``, which the work's callers run in a
    ``finally``: whether it finished, failed or was interrupted, the bar ends
    with its line (the count of what finished, and "failed" or "interrupted"
    when it did not finish), so that no bar is left open mid-line.
    """

    def __init__(self, progress: Any, total: int, desc: str = "vorsa.sweep", unit: str = "sim"):
        self._call: Callable[[int], None] | None = None
        self._made: Any = None
        self.total, self.done, self.quiet = total, 0, False
        if progress is None and not shows_by_default() or progress is False:
            return
        if progress is None or progress is True:
            progress = self._made = _bar_here(total, desc, unit)
        elif isinstance(progress, type):  # a bar class such as tqdm.tqdm or tqdm.auto.tqdm
            progress = self._made = progress(total=total, unit=unit, desc=desc)
        if hasattr(progress, "update"):  # a bar object: told how many more points finished
            bar = progress
            self._call = lambda k: bar.update(k)
        elif callable(progress):
            callback = progress
            self._call = lambda k: callback(self.done, self.total)
        else:
            raise TypeError("progress must be None, True, False, a callable (done, total), a bar class or a bar with "
                            "update()")

    @property
    def reports(self) -> bool:
        """Whether anything is told of the progress."""
        return self._call is not None

    def catch_up(self, done: int) -> None:
        """``done`` points have finished in all."""
        self.add(done - self.done)

    def add(self, k: int) -> None:
        self.done += k
        if self._call is not None and k and not self.quiet:
            self._call(k)

    def close(self, done: int | None = None, outcome: str | None = None) -> None:
        """Ends the bar made here (a bar object given stays the caller's): at ``done`` finished when given, with
        ``outcome`` after its figures when the work did not finish."""
        bar, self._made, self.quiet = self._made, None, True
        if bar is None:
            return
        try:
            if done is not None and done > getattr(bar, "n", done):
                bar.update(done - bar.n)
            if outcome and hasattr(bar, "set_postfix_str"):
                bar.set_postfix_str(outcome, refresh=False)
        finally:
            bar.close()


# ---- the result ------------------------------------------------------------------------------


def _readonly(a: Any) -> np.ndarray:
    a = np.array(a) if not isinstance(a, np.ndarray) else a
    a.flags.writeable = False
    return a


class SweepResult(collections.abc.Mapping):  # type: ignore[type-arg]
    """The simulations of a sweep: a read-only mapping of column names to NumPy arrays, one row per point in grid order.

    Columns: ``point`` (the position in the grid), the varied names, then
    ``stop_reason`` ("stop_time", "empty", "failure", or "error" where the
    point could not run), ``end_time`` [s] (the empty time where
    ``stop_reason`` is "empty"), ``final_level`` [m], ``final_flow`` [m³/s],
    ``rows``, and IDA's ``steps``, ``residual_evaluations``,
    ``jacobian_evaluations``, ``nonlinear_iterations``; with
    ``errors="record"`` also ``error`` (the kind: "assertion", "bad_input",
    "failure", "module", or "" where the point ran), ``error_message``,
    ``error_identifier`` and ``error_location``. ``len()`` is the number of
    columns; ``points`` the number of rows, ``shape`` the grid's.
    """

    def __init__(self, names: Sequence[str], axes: Mapping[str, np.ndarray], columns: Mapping[str, Any],
                 units: Mapping[str, str], message: str = "", interrupted: bool = False):
        self.names = tuple(names)
        self.axes = types.MappingProxyType({n: _readonly(np.asarray(axes[n])) for n in self.names})
        self.columns = types.MappingProxyType({c: _readonly(v) for c, v in columns.items()})
        self.units = types.MappingProxyType({c: u for c, u in units.items() if c in self.columns})
        self.interrupted = interrupted
        failed = int(np.count_nonzero(self.columns["error"] != "")) if "error" in self.columns else 0
        self.success = not interrupted and failed == 0 and self.complete
        if not message:
            message = f"{self.points} simulations" + (f", {failed} failed" if failed else "")
        self.message = message

    # The Mapping of columns.
    def __getitem__(self, name: str) -> np.ndarray:
        return self.columns[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self.columns)

    def __len__(self) -> int:
        return len(self.columns)

    @property
    def points(self) -> int:
        """How many points the table holds (all of the grid unless interrupted)."""
        return len(self.columns["point"])

    @property
    def shape(self) -> tuple[int, ...]:
        """The grid's shape: the number of values of each varied name, in order."""
        return tuple(len(a) for a in self.axes.values())

    @property
    def complete(self) -> bool:
        """True when every point of the grid is in the table."""
        return self.points == math.prod(self.shape)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, SweepResult):
            return NotImplemented
        return self.names == other.names and _equal(dict(self.axes), dict(other.axes)) and \
            _equal(dict(self.columns), dict(other.columns))

    __hash__ = None  # type: ignore[assignment]

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.names, dict(self.axes), dict(self.columns), dict(self.units), self.message,
                             self.interrupted))

    def to_dict(self) -> dict[str, np.ndarray]:
        """The columns by name (the arrays themselves, read-only)."""
        return dict(self.columns)

    def to_pandas(self) -> Any:
        """The table as a pandas DataFrame indexed by the varied names; ``attrs["units"]`` holds the units."""
        pd = _pandas()
        frame = pd.DataFrame({c: v for c, v in self.columns.items() if c not in self.names},
                             index=pd.MultiIndex.from_arrays([self.columns[n] for n in self.names], names=self.names)
                             if len(self.names) > 1 else pd.Index(self.columns[self.names[0]], name=self.names[0]))
        frame.attrs["units"] = dict(self.units)
        return frame

    def to_xarray(self) -> Any:
        """The grid as an xarray Dataset: one dimension per varied name, one variable per result column.

        Points missing from an interrupted sweep are NaN (integer columns
        become float there) or "" (text columns). Units are each variable's
        ``attrs["units"]``. Needs xarray (Debian: python3-xarray).
        """
        try:
            import xarray
        except ImportError as e:  # pragma: no cover - depends on the machine
            raise ImportError("to_xarray() needs xarray (Debian: python3-xarray)") from e
        shape = self.shape
        where = self.columns["point"]
        variables = {}
        for c, v in self.columns.items():
            if c in self.names or c == "point":
                continue
            if self.complete:
                full = v.reshape(shape)
            else:
                fill: Any = "" if v.dtype.kind in "US" else np.nan
                full = np.full(math.prod(shape), fill, dtype=v.dtype if v.dtype.kind in "USf" else np.float64)
                full[where] = v
                full = full.reshape(shape)
            variables[c] = (self.names, full, {"units": self.units[c]} if c in self.units else {})
        coords = {n: (n, np.asarray(a), {"units": self.units[n]} if n in self.units else {})
                  for n, a in self.axes.items()}
        return xarray.Dataset(variables, coords=coords, attrs={"message": self.message})

    def __repr__(self) -> str:
        grid = " × ".join(f"{n} ({len(a)})" for n, a in self.axes.items())
        return _clipped(f"<SweepResult {self.points} of {math.prod(self.shape)} points over {grid}: {self.message}>")

    def _shown(self) -> tuple[list[str], list[int | None]]:
        """The columns in the order shown (the point, the varied names, then what went wrong where it was recorded,
        then the rest) and the rows shown: all of a short table, the first and last of a long one (None between)."""
        errors = [c for c in self.columns if c.startswith("error")]
        order = ["point", *self.names, *errors]
        order += [c for c in self.columns if c not in order]
        n = self.points
        return order, list(range(n)) if n <= 2 * _EDGE_ROWS else [*range(_EDGE_ROWS), None,
                                                                     *range(n - _EDGE_ROWS, n)]

    def _head(self, c: str) -> str:
        return c + (f" [{self.units[c]}]" if c in self.units else "")

    def __str__(self) -> str:
        """The table as text, pandas' way: the first and last rows, floats rounded, the columns in blocks that each
        fit in _WIDTH characters (the point in front of each)."""
        order, rows = self._shown()
        cells = {c: [self._head(c)] + ["…" if i is None else _cell(self.columns[c][i]) for i in rows]
                 for c in order}
        widths = {c: max(len(x) for x in v) for c, v in cells.items()}
        blocks: list[list[str]] = []
        for c in order[1:]:
            if not blocks or sum(widths[b] + 2 for b in blocks[-1]) + widths[c] > _WIDTH - widths["point"] - 2:
                blocks.append([])
            blocks[-1].append(c)
        out = [repr(self)]
        for block in blocks or [[]]:
            out.append("")
            for r in range(len(rows) + 1):
                out.append("  ".join(cells[c][r].rjust(widths[c]) for c in ["point", *block]).rstrip())
        return "\n".join(out)

    def _repr_html_(self) -> str:
        order, rows = self._shown()
        head = "".join(f"<th>{html.escape(self._head(c))}</th>" for c in order)
        body = []
        for i in rows:
            if i is None:
                body.append(f"<tr><td colspan={len(order)}>… {self.points - 2 * _EDGE_ROWS} rows …</td></tr>")
                continue
            body.append("<tr>" + "".join(_html_cell(self.columns[c][i]) for c in order) + "</tr>")
        return (f"<p>{html.escape(repr(self))}</p><table><thead><tr>{head}</tr></thead><tbody>{''.join(body)}"
                "</tbody></table>")


# What a sweep table shows: _EDGE_ROWS rows at each end of a long one, floats to _DIGITS significant digits, text
# cut at _LONGEST characters, and as text columns in blocks of at most _WIDTH characters. The data keep every bit.
_EDGE_ROWS = 5
_DIGITS = 6
_LONGEST = 60
_WIDTH = 120


def _clipped(text: str, longest: int = 4 * _LONGEST) -> str:
    return text if len(text) <= longest else text[:longest - 1] + "…"


def _cell(x: Any) -> str:
    if isinstance(x, (np.floating, float)):
        return f"{float(x):.{_DIGITS}g}"
    return _clipped(str(x), _LONGEST)


def _html_cell(x: Any) -> str:
    """A cell shown rounded, with the whole value (a float's shortest exact text) where the pointer rests."""
    whole = repr(float(x)) if isinstance(x, np.floating) else _clipped(str(x))
    shown = _cell(x)
    title = f" title='{html.escape(whole)}'" if whole != shown else ""
    return f"<td{title}>{html.escape(shown)}</td>"


def _equal(a: Any, b: Any) -> bool:
    """Equality by value: arrays of the same shape, dtype and elements (NaN equal to NaN), containers member by member."""
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        if not (isinstance(a, np.ndarray) and isinstance(b, np.ndarray)) or a.shape != b.shape or a.dtype != b.dtype:
            return False
        return bool(np.array_equal(a, b, equal_nan=a.dtype.kind in "fc"))
    if isinstance(a, Mapping) and isinstance(b, Mapping):
        return a.keys() == b.keys() and all(_equal(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(map(_equal, a, b))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return bool(a == b)


def _pandas() -> Any:
    try:
        import pandas
    except ImportError as e:  # pragma: no cover - depends on the machine
        raise ImportError("to_pandas() needs pandas (Debian: python3-pandas)") from e
    return pandas


# ---- the sweep -----------------------------------------------------------------------------------


def _grid(vary: Mapping[str, Any]) -> tuple[list[str], list[np.ndarray], np.ndarray]:
    if not isinstance(vary, Mapping) or not vary:
        raise ValueError("vary must map at least one name to its values")
    names = [str(n) for n in vary]
    axes = [np.asarray(v, dtype=np.float64).ravel() for v in vary.values()]
    for n, a in zip(names, axes):
        if a.size == 0:
            raise ValueError(f"no values to vary {n} over")
    mesh = np.meshgrid(*axes, indexing="ij")
    return names, axes, np.ascontiguousarray(np.stack([m.ravel() for m in mesh], axis=1))


def _point(names: Sequence[str], row: np.ndarray) -> str:
    return ", ".join(f"{name}={float(row[k])!r}" for k, name in enumerate(names))


def run_sweep(core: Any, path: str, params: dict[str, Any], vary: Mapping[str, Any], level0: float | None,
              stop_time: float | None, inflows: Sequence[float], output_interval: float | None, rtol: float | None,
              executor: cf.Executor | None, threads: int | None, chunk_size: int | None, errors: str,
              on_interrupt: str, progress: Any, units: Mapping[str, str],
              raise_error: Callable[[str, str, SweepResult, Sequence[Any]], None], contained: bool = True,
              timeout: float | None = None) -> SweepResult:
    """``vorsa.sweep`` behind its argument checks: see there."""
    if type(executor).__module__.startswith("distributed") and hasattr(executor, "get_executor"):
        executor = getattr(executor, "get_executor")()  # a Dask client itself: its executor
    if errors not in ("raise", "record"):
        raise ValueError(f"errors must be 'raise' or 'record', not {errors!r}")
    if on_interrupt not in ("raise", "return"):
        raise ValueError(f"on_interrupt must be 'raise' or 'return', not {on_interrupt!r}")
    names, axes, grid = _grid(vary)
    clash = [n for n in names if n in params]
    if clash:
        raise ValueError(f"{', '.join(clash)} both given in params and varied")
    clash = [n for n in names if _is_run_option(n) and n in core.parameter_names]
    if clash:
        raise ValueError(f"{', '.join(clash)}: the module has a parameter of that name, so it cannot name the run's "
                         "option in vary")
    for name, given in (("level0", level0), ("stop_time", stop_time)):
        if given is None and name not in names:
            raise ValueError(f"give {name}, or vary it")
    options = (0.0 if level0 is None else float(level0), 0.0 if stop_time is None else float(stop_time),
               [float(q) for q in inflows], None if output_interval is None else float(output_interval),
               None if rtol is None else float(rtol))
    param_names = [n for n in names if not _is_run_option(n)]
    # Unknown names and a bad output interval fail here, for the whole sweep.
    core.simulate_rows(params, param_names, np.zeros((0, len(param_names))), *options)
    if timeout is not None and not (0 < timeout <= 86400):
        raise ValueError(f"the timeout must be positive seconds, at most one day, not {timeout}")
    options += (contained, timeout)

    workers = _worker_count(executor, threads)
    if workers < 1:
        raise ValueError("threads must be at least 1")
    if chunk_size is not None and chunk_size < 1:
        raise ValueError("chunk_size must be at least 1")
    n = len(grid)
    if executor is None:
        return _sweep_on_threads(core, params, names, axes, grid, options, workers, chunk_size, errors,
                                 on_interrupt, progress, units, raise_error)
    in_process = isinstance(executor, cf.ThreadPoolExecutor)
    if in_process:
        module: Any = core
    else:
        module = (path, _identity(path))
        with _loaded_lock:
            _loaded.setdefault(module, core)

    parts: dict[int, dict[str, Any]] = {}
    bar = Progress(progress, n)
    outcome: str | None = "failed"
    try:
        stopped_by, failure = _run_on_executor(executor, module, params, names, grid, options, workers, chunk_size,
                                               in_process, parts, bar)
        outcome = "interrupted" if stopped_by is not None else "failed" if failure is not None else None
    except KeyboardInterrupt:
        outcome = "interrupted"
        raise
    finally:
        bar.close(sum(len(p["end_time"]) for p in parts.values()), outcome)
    if failure is not None and stopped_by is None:
        raise failure
    return _finish(names, axes, grid, [(np.arange(s, s + len(parts[s]["end_time"])), parts[s]) for s in sorted(parts)],
                   units, errors, on_interrupt, stopped_by, raise_error)


def _run_on_executor(executor: cf.Executor, module: Any, params: dict[str, Any], names: list[str], grid: np.ndarray,
                     options: tuple[Any, ...], workers: int, chunk_size: int | None, in_process: bool,
                     parts: dict[int, dict[str, Any]], bar: Progress) -> tuple[int | None, BaseException | None]:
    """The grid's slices as tasks of ``executor`` (a pool of this process when ``in_process``), each finished one in
    ``parts`` by its start: the signal that stopped them and the first task's error (each None when there was none)."""
    n = len(grid)
    tasks = _tasks(executor)
    running: dict[Any, tuple[int, int]] = {}
    stopped_by: int | None = None
    failure: BaseException | None = None
    # Until the finished slices tell how long a point takes, slices of a few points.
    size = chunk_size or max(1, min(8, math.ceil(n / (2 * workers))))
    per_point: list[float] = []

    # Slices in flight: two per worker here. Elsewhere a task's round trip is
    # longer than a small slice, so that small slices are kept queued 32 per
    # worker; but four until the first slices tell how long a point takes,
    # so that the sweep does not start with a long queue of small slices.
    def window() -> int:
        return (2 if in_process else 32 if chunk_size or per_point else 4) * workers

    def collect(done: set[Any]) -> None:
        nonlocal failure, stopped_by
        finished = [f for f in done if f in running]
        spans = [running.pop(f) for f in finished]
        for (start, stop), (status, value) in zip(spans, tasks.outcomes(finished)):
            if status == "cancelled":
                continue
            if status == "done":
                part = value
                parts[start] = part
                per_point.append(part["seconds"] / (stop - start))
                bar.add(stop - start)
            elif isinstance(value, KeyboardInterrupt):  # Ctrl-C reached a worker process too
                stopped_by = stopped_by or _signal_of(value)
            elif failure is None and stopped_by is None:
                failure = value

    with _SignalsAsFlags() as signals, _as_a_dask_library(executor):
        try:
            next_start = 0
            while (next_start < n or running) and failure is None and stopped_by is None:
                spans = []
                while next_start < n and len(running) + len(spans) < window():
                    if chunk_size is None and per_point:
                        guess = sorted(per_point)[len(per_point) // 2]
                        size = max(1, min(math.ceil(n / (2 * workers)), int(_SLICE_SECONDS / max(guess, 1e-9))))
                    spans.append((next_start, min(n, next_start + size)))
                    next_start = spans[-1][1]
                if spans:
                    futures = _submit(tasks, [(module, params, names, grid[a:b], options) for a, b in spans])
                    running.update(zip(futures, spans))
                collect(tasks.wait(running, _POLL_SECONDS))
                signals.check()
        except KeyboardInterrupt as e:
            stopped_by = _signal_of(e)
        finally:
            # Cancel what has not started; wait for what runs (the sweep's own
            # threads to the end of their slices, another executor's tasks a
            # little), keeping what finishes. Further interrupts meanwhile do
            # not cut this short: it ends within a slice's time.
            bar.quiet = True  # the finished slices are counted in the result; a callback's error is not raised twice
            tasks.cancel(list(running))
            deadline = time.monotonic() + _ABANDON_SECONDS
            while running:
                try:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    collect(tasks.wait(running, min(left, _POLL_SECONDS)))
                    signals.check()
                except KeyboardInterrupt as e:
                    stopped_by = stopped_by or _signal_of(e)
    return stopped_by, failure


def _sweep_on_threads(core: Any, params: dict[str, Any], names: list[str], axes: Sequence[np.ndarray],
                      grid: np.ndarray, options: tuple[Any, ...], threads: int, chunk_size: int | None, errors: str,
                      on_interrupt: str, progress: Any, units: Mapping[str, str],
                      raise_error: Callable[[str, str, SweepResult, Sequence[Any]], None]) -> SweepResult:
    bar = Progress(progress, len(grid))
    outcome: str | None = "failed"
    part: dict[str, Any] = {"point": ()}
    with _SigtermAsInterrupt():
        try:
            part = _run_on_threads(core, params, names, grid, options, threads, chunk_size, bar)
            outcome = "interrupted" if isinstance(part["stopped_by"], KeyboardInterrupt) else \
                None if part["stopped_by"] is None else "failed"
        except KeyboardInterrupt:
            outcome = "interrupted"
            raise
        finally:
            bar.close(len(part["point"]), outcome)
    stop = part["stopped_by"]
    stopped_by = None
    if isinstance(stop, KeyboardInterrupt):
        stopped_by = _signal_of(stop)
    elif stop is not None:
        raise stop
    return _finish(names, axes, grid, [(part["point"], part)], units, errors, on_interrupt, stopped_by, raise_error)


def _finish(names: Sequence[str], axes: Sequence[np.ndarray], grid: np.ndarray,
            parts: Sequence[tuple[np.ndarray, Mapping[str, Any]]], units: Mapping[str, str], errors: str,
            on_interrupt: str, stopped_by: int | None,
            raise_error: Callable[[str, str, SweepResult, Sequence[Any]], None]) -> SweepResult:
    """The table of the parts (each its points' positions in the grid and their columns), raised as it must be."""
    n = len(grid)
    any_failed = any(part["errors"] for _, part in parts)
    result = _assemble(names, axes, grid, parts, units, errors == "record" or stopped_by is not None or any_failed)
    if stopped_by is not None:
        how = "Ctrl-C" if stopped_by == signal.SIGINT else signal.Signals(stopped_by).name
        interrupted = SweepResult(result.names, result.axes, result.columns, result.units,
                                  f"interrupted by {how} after {result.points} of {n} simulations", True)
        if on_interrupt == "return" and stopped_by == signal.SIGINT:
            return interrupted
        raise Interrupted(interrupted, stopped_by)
    if errors == "raise":
        bad = [(int(index[e[0]]), e) for index, part in parts for e in part["errors"]]
        if bad:
            lines = [f"{_point(names, grid[i])}: {e[2]}" for i, e in bad]
            text = lines[0] if len(lines) == 1 else f"{len(lines)} of {n} points failed:\n  " + "\n  ".join(lines)
            raise_error(bad[0][1][1], text, result, bad[0][1])
    return result


def _assemble(names: Sequence[str], axes: Sequence[np.ndarray], grid: np.ndarray,
              parts: Sequence[tuple[np.ndarray, Mapping[str, Any]]], units: Mapping[str, str],
              with_errors: bool) -> SweepResult:
    """The table of the parts, in the order given (that of their points)."""
    index = np.concatenate([np.asarray(i, dtype=np.int64) for i, _ in parts]) if parts else np.zeros(0, dtype=np.int64)
    columns: dict[str, Any] = {"point": index}
    for k, name in enumerate(names):
        columns[name] = grid[index, k]
    for c in RESULT_COLUMNS:
        if c == "stop_reason":
            columns[c] = np.concatenate([np.asarray(p["stop_reason_names"], dtype=object)[p[c]] for _, p in parts]) \
                if parts else np.zeros(0, dtype=object)
            continue
        columns[c] = np.concatenate([p[c] for _, p in parts]) if parts else \
            np.zeros(0, dtype=np.float64 if c.startswith(("end", "final")) else np.int64)
    kinds = np.full(len(index), "", dtype=object)
    texts, identifiers, locations = kinds.copy(), kinds.copy(), kinds.copy()
    offset = 0
    for part_index, part in parts:
        for i, kind, text, message, identifier, location in part["errors"]:
            kinds[offset + i], texts[offset + i] = kind, text
            identifiers[offset + i], locations[offset + i] = identifier, location
            if kind != "failure":  # a point that did not run has no numbers
                columns["stop_reason"][offset + i] = "error"
                for c in ("end_time", "final_level", "final_flow"):
                    columns[c][offset + i] = np.nan
        offset += len(part_index)
    columns["stop_reason"] = np.asarray(columns["stop_reason"], dtype=str)
    if with_errors:
        for c, v in zip(ERROR_COLUMNS, (kinds, texts, identifiers, locations)):
            columns[c] = np.asarray(v, dtype=str)
    return SweepResult(names, dict(zip(names, axes)), columns, units)
