"""``vorsa.export_fmu``: a module as an FMU, by the code ``vorsa fmu`` runs."""

from __future__ import annotations

import os
from typing import Any, Mapping, Sequence

from . import _core


def export_fmu(module: Any, output_file: str | os.PathLike[str], fmi_version: int = 3,
               params: Mapping[str, float | str] | None = None, level0: float | str = 0.0,
               inflows: Sequence[float | str] = (), timeout: float | None = None, check: bool = True,
               allow_missing: bool = False, keep_unused: bool = False, contained: bool = False) -> list[str]:
    """Writes an FMU of ``module``, a module file or a loaded ``Module`` (FMI 3.0 or 2.0, Model Exchange and
    Co-Simulation) to ``output_file``, as ``vorsa fmu`` does: the values given
    are the FMU's start values. The parameters an equation reads must be
    given unless ``allow_missing`` takes them as +0; those no equation reads
    are left out of the model description unless ``keep_unused``. With
    ``check`` the module's conformance checks (``vorsa check``'s set) run
    first, and a module that fails one is refused (``CheckFailed``); without,
    a warning says they did not run. The module is read contained; the file is
    replaced only when complete. Raises ``ValueError`` for bad input (a name
    no FMU variable can have among them) and ``ModuleError`` when the module
    crashes, hangs or ends the process while it is read, ``OSError`` when the
    file cannot be written. Prints nothing; returns the export's warnings
    (for example that the FMU's initialization fails with these start
    values). Ctrl-C stops it at once, the file untouched. With ``contained``
    the FMU runs the module in a child process of its importer, each call
    into it within ``timeout`` seconds (default 10): a crash, a hang or an
    exit of the module is an error of the FMU's call, and the importer lives
    on.
    """
    def text(value: float | str) -> str:
        return value if isinstance(value, str) else repr(float(value))

    assignments = [f"{name}={text(value)}" for name, value in (params or {}).items()]
    from . import _path_of  # the package is loaded by the time this runs

    return list(_core.export_fmu(_path_of(module), os.fspath(output_file), str(int(fmi_version)), assignments,
                                 text(level0), [text(q) for q in inflows],
                                 "" if timeout is None else repr(float(timeout)), bool(check), bool(allow_missing),
                                 bool(keep_unused), bool(contained)))
