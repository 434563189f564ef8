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


# By kind, as lib/errors/errors.h names them. A failed check or a difference
# is a result (CheckReport.ok), not an exception.
CLASSES: dict[str, type[BaseException] | None] = {
    "bad_input": ValueError,
    "module": _core.ModuleError,
    "tool": OSError,
    "failure": SolverError,
    "assertion": _core.AssertionFailed,
    "check_failed": None,
    "difference": None,
    "interrupted": KeyboardInterrupt,
    "time_limit": TimeoutError,
}
