"""The Python class of each kind of error the tools report (the list in lib/errors/errors.h).

The extension raises each kind as the class this table gives it; docs/errors.md
is the table of every face. A missing file is the one refinement of bad input:
``FileNotFoundError``.
"""

from __future__ import annotations

from typing import Any

from . import _core


class SolverError(RuntimeError):
    """Newton's method did not converge, or the integration (IDA) failed.

    ``result`` holds what was computed up to the failure: a ``Solution``, a
    ``Simulation``, or for a sweep the ``SweepResult`` with the failing
    points recorded.
    """

    def __init__(self, message: str, result: Any = None):
        super().__init__(message)
        self.result = result


class CheckFailed(RuntimeError):
    """``export_fmu`` refused a module that fails conformance checks (``check=True``).

    ``failed`` holds the ids of the checks that failed, crashed or timed out.
    ``vorsa.check`` reports a failed check as a result (``CheckReport.ok``)
    instead.
    """

    def __init__(self, message: str, failed: list[str] | None = None):
        super().__init__(message)
        self.failed = list(failed or [])


# By kind, as lib/errors/errors.h names them. A difference is a result, not an
# exception; so is a failed check of vorsa.check (CheckReport.ok), while
# export_fmu refuses such a module with CheckFailed.
CLASSES: dict[str, type[BaseException] | None] = {
    "bad_input": ValueError,
    "module": _core.ModuleError,
    "tool": OSError,
    "failure": SolverError,
    "assertion": _core.AssertionFailed,
    "check_failed": CheckFailed,
    "difference": None,
    "interrupted": KeyboardInterrupt,
    "time_limit": TimeoutError,
}
