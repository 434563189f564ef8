"""The stand-in host as a Python library.

``vorsa.load(path)`` loads a module built for the host; ``Module.declaration``
is what it declares, ``Module.eval`` what its callbacks compute at one point,
``vorsa.solve``, ``vorsa.simulate`` and ``vorsa.sweep`` run its tank and
``vorsa.check`` its conformance checks. Each is a thin layer over the code
the ``vorsa`` command line runs, so every number is bit for bit the one the
command line prints.

Loading declares the module first in a child process, so a module that
crashes or hangs while it is declared (or while its callbacks are probed)
raises ``ModuleError`` instead of ending the interpreter. ``simulate`` and
``sweep`` run the module in a child process too, as the command line does:
a crash or an exit there raises ``ModuleError``, a call into the module
that does not return ``TimeoutError``, and the interpreter goes on
(``contained=False`` runs them in this process). The one-point calls
(``Module.eval``, ``BoundModule.eval``, ``solve``) run in this process, for
speed: a module that crashes in one of them takes the interpreter with it.

Errors carry the command line's messages: ``ModuleError`` for what the
module did, ``AssertionFailed`` (a ``ModuleError``) when its assertion
refuses the parameters, ``SolverError`` when Newton's method or the
integration fails, ``ValueError`` for bad input and ``FileNotFoundError``
for a missing file.

``vorsa.__version__`` is the project's version, the one ``vorsa --version``
prints; ``vorsa.UNITS`` the unit of each of the tank's quantities by role
(SI: time s, level m, flow m³/s, areas m², g m/s²); ``vorsa.modules()``
the module files of this build or installation.
"""

from __future__ import annotations

import concurrent.futures
import copy
import dataclasses
import functools
import html
import os
import struct
import types
from typing import Any, Callable, Mapping, Sequence

import numpy as np

from . import _build, _core, _sweep
from ._sweep import Interrupted, SweepResult, _equal, _pandas, _readonly

__version__: str = _build.version

ModuleError = _core.ModuleError
AssertionFailed = _core.AssertionFailed
ModuleError.__doc__ = """What the module did, as ``vorsa`` reports it: it crashed, hung or ended the process while declared
(or while its callbacks were probed), declares more than the loader accepts, or the file is not a module that
loads (not a shared library, no ``kazFunction``, no builder stored). The message names the file, the phase and
the signal or exit status."""
AssertionFailed.__doc__ = """The module's assertion refused the parameters (a ``ModuleError``): ``message`` is the module's
text ("Input must be non zero"), ``identifier`` its identifier and ``location`` the source range of the
assertion ("Vorsa.dolvy:36:15-36:27")."""

from ._errors import CLASSES as _ERROR_CLASSES, CheckFailed, SolverError  # noqa: E402
from ._fmu import export_fmu  # noqa: E402  (after the names it raises)

__all__ = [
    "__version__", "modules", "UNITS",
    "ModuleError", "AssertionFailed", "SolverError", "CheckFailed", "Interrupted",
    "load", "Module", "Declaration", "VariableRole", "Equation", "Callback", "SourceRange", "Assertion", "ZeroCrossings", "TankRoles",
    "Evaluation", "EquationValues", "BoundModule",
    "solve", "Solution", "simulate", "Simulation", "sweep", "SweepResult",
    "check", "CheckReport", "CheckResult",
    "export_fmu",
]

# The unit of each of the tank's quantities, by role. The equations hold in any
# consistent units; these are SI, in which the examples and vorsa's plot are.
UNITS: Mapping[str, str] = types.MappingProxyType({"time": "s", "level": "m", "flow": "m³/s", "opening_area": "m²",
                                                  "tank_area": "m²", "gravity": "m/s²"})


def modules() -> dict[str, str]:
    """The module files this build or installation has, by name (``"dolvy_module"``), those that exist.

    From the build's one module list: in the build tree the built files, in
    an installation the installed ones under its prefix.
    """
    if _build.package_in_prefix is None:
        found = dict(_build.modules)
    else:
        prefix = os.path.dirname(os.path.abspath(__file__))
        for _ in _build.package_in_prefix.split("/"):
            prefix = os.path.dirname(prefix)
        found = {name: os.path.join(prefix, relative) for name, relative in _build.modules}
    return {name: path for name, path in found.items() if os.path.isfile(path)}


class _ValueEquality:
    """``==`` by value for the frozen results that hold arrays: every compared field equal by value."""

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return all(_equal(getattr(self, f.name), getattr(other, f.name))
                   for f in dataclasses.fields(self) if f.compare)  # type: ignore[arg-type]

    __hash__ = None  # type: ignore[assignment]

    def __setstate__(self, state: Mapping[str, Any]) -> None:  # unpickled: frozen again
        for name, value in state.items():
            object.__setattr__(self, name, _refrozen(value))


def _refrozen(value: Any) -> Any:
    if isinstance(value, np.ndarray):
        return _readonly(value)
    if isinstance(value, dict):
        return {k: _refrozen(v) for k, v in value.items()}
    return value


# What a result shows is bounded whatever its size, as NumPy and pandas show theirs: an array whole when that
# takes at most _LONGEST characters (each double as the shortest text that reads back to it), else NumPy's
# summary, its first and last _EDGE items along each axis rounded to _PRECISION digits, with its shape; any text
# cut at _LONGEST characters (a title or a declaration's line at four times that); any list of more than _ROWS
# rows by its first and last _ROWS // 2.
_EDGE = 2
_PRECISION = 6
_LONGEST = 200
_ROWS = 40


def _clipped(text: str, longest: int = _LONGEST) -> str:
    return text if len(text) <= longest else text[:longest - 1] + "…"


def _shown(value: Any) -> str:
    """A value as a result shows it: a number in full, an array NumPy's way (summarised when long) with its shape."""
    if isinstance(value, np.ndarray) and value.ndim > 0:
        text = ""
        if value.size <= _LONGEST // 2:
            text = " ".join(np.array2string(value, threshold=_LONGEST, separator=", ", max_line_width=1 << 30,
                                            floatmode="unique").split())
        if not text or len(text) > _LONGEST:
            text = " ".join(np.array2string(value, threshold=0, edgeitems=_EDGE, separator=", ",
                                            max_line_width=1 << 30, precision=_PRECISION).split())
            return _clipped(f"{text} {value.dtype} {value.shape}")
        return text if value.ndim == 1 else f"{text} {value.dtype} {value.shape}"
    if isinstance(value, np.ndarray):
        value = value.item()
    return _clipped(repr(value))


def _bounded(rows: Sequence[Any]) -> list[Any]:
    """The rows as shown: all of them, or the first and last ones with None for the rows left out between."""
    if len(rows) <= _ROWS:
        return list(rows)
    return [*rows[:_ROWS // 2], None, *rows[-(_ROWS // 2):]]


def _html_table(title: str, rows: Sequence[tuple[str, Any]]) -> str:
    shown = _bounded(rows)
    left = len(rows) - len(shown) + 1
    body = "".join(f"<tr><td colspan=2>… {left} rows …</td></tr>" if r is None else
                   f"<tr><th style='text-align:left'>{html.escape(_clipped(r[0], _LONGEST // 2))}</th>"
                   f"<td>{html.escape(_clipped(str(r[1])))}</td></tr>" for r in shown)
    return f"<p>{html.escape(_clipped(title, 4 * _LONGEST))}</p><table>{body}</table>"


def _bounded_lines(lines: Sequence[str]) -> list[str]:
    shown = _bounded(lines)
    left = len(lines) - len(shown) + 1
    return [f"  … {left} lines …" if line is None else _clipped(line, 4 * _LONGEST) for line in shown]


# ---- the declaration ---------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class SourceRange:
    """A place in the component's source, ``Vorsa.dolvy:36:4-36:27``."""

    text: str
    qualified_name: str | None
    begin_line: int
    begin_column: int
    end_line: int
    end_column: int

    @classmethod
    def _of(cls, d: Mapping[str, Any] | None) -> SourceRange | None:
        return None if d is None else cls(**d)

    def __repr__(self) -> str:
        return f"SourceRange({self.text!r})"


@dataclasses.dataclass(frozen=True)
class Callback:
    """A registered callback and the role its output gives it.

    ``role`` is one of residual, constant, derivatives, row, index_list,
    empty_list, flag, assertion_check, mode_flag, int_flag, none, unknown;
    ``depends_on`` names what its output reads (variables, parameters, mode).
    The fields after ``depends_on`` are set for the roles that have them:
    ``indices`` for lists, ``value`` for flags, ``count`` for derivatives,
    ``length`` and ``nonzero`` (variable index to value) for rows, ``size``
    for group slots.
    """

    slot: int
    role: str
    bytes: int
    depends_on: tuple[str, ...]
    indices: tuple[int, ...] | None = None
    value: int | None = None
    count: int | None = None
    length: int | None = None
    nonzero: dict[int, float] | None = None
    size: int | None = None

    def __repr__(self) -> str:
        extra = [f"{n}={getattr(self, n)!r}" for n in ("indices", "value", "count", "length", "nonzero", "size")
                 if getattr(self, n) is not None]
        reads = f" reads {'+'.join(self.depends_on)}" if self.depends_on else ""
        return f"<slot {self.slot} {self.role}{reads}{''.join(', ' + e for e in extra)}>"


@dataclasses.dataclass(frozen=True)
class Equation:
    """One equation: its source range, linearity and callbacks by slot."""

    index: int
    range: SourceRange | None
    linearity: str  # "nonlinear", "linear" or "undeclared"
    switched_linear: int | None
    methods: tuple[Callback, ...]
    param_methods: tuple[Callback, ...]

    def __repr__(self) -> str:
        where = self.range.text if self.range else "no range"
        return (f"Equation({self.index}, {where}, {self.linearity}, methods={list(self.methods)}, "
                f"param_methods={list(self.param_methods)})")


@dataclasses.dataclass(frozen=True)
class Assertion:
    """The assertion of the group: where it is, its message and identifier."""

    range: SourceRange | None
    message: str | None
    identifier: str | None


@dataclasses.dataclass(frozen=True)
class ZeroCrossings:
    """The zero-crossing declaration: whether it was made, and each list's (present, count)."""

    declared: bool
    lists: tuple[tuple[bool, int], ...]


@dataclasses.dataclass(frozen=True)
class TankRoles:
    """What the tank's variables and parameters are, read from the declaration as the simulations read it.

    ``level_variable``, ``flow_variable`` and ``inflow_variables`` are
    indices into the module's variables (equation 0's index list, equation
    1's row); ``parameters`` maps each parameter the tank's equations read to
    its role, "opening_area", "gravity" or "tank_area", told apart by how it
    moves the equations. ``units`` gives the unit of each of those
    parameters and of "level", "flow" and "time" (``vorsa.UNITS``).
    """

    component: str
    level_variable: int
    flow_variable: int
    inflow_variables: tuple[int, ...]
    parameters: dict[str, str]

    @classmethod
    def _of(cls, core: Any) -> TankRoles | None:
        try:
            d = core.tank_roles()
        except ValueError:  # not a tank this host can run
            return None
        return cls(d["component"], d["level_variable"], d["flow_variable"], tuple(d["inflow_variables"]),
                   dict(d["parameters"]))

    def _named(self, role: str) -> str | None:
        return next((n for n, r in self.parameters.items() if r == role), None)

    @property
    def opening_area(self) -> str | None:
        """The parameter that is the opening's area [m²] (``"Sodtok"``)."""
        return self._named("opening_area")

    @property
    def tank_area(self) -> str | None:
        """The parameter that is the tank's area [m²] (``"Sdolvy"``)."""
        return self._named("tank_area")

    @property
    def gravity(self) -> str | None:
        """The parameter that is the gravitational acceleration [m/s²] (``"g"``)."""
        return self._named("gravity")

    @property
    def units(self) -> dict[str, str]:
        """Units by name: each parameter with a role, and "level", "flow", "time"."""
        out = {n: UNITS[r] for n, r in self.parameters.items()}
        out.update({q: UNITS[q] for q in ("level", "flow", "time")})
        return out


@dataclasses.dataclass(frozen=True)
class VariableRole:
    """One of the tank's variables: its index, its role ("level", "flow", "inflow" or "inflow1", "inflow2", ...)
    and its unit. ``vorsa inspect`` names the same ones."""

    variable: int
    role: str
    unit: str

    def __str__(self) -> str:
        return f"x{self.variable} {self.role} [{self.unit}]"


@dataclasses.dataclass(frozen=True, repr=False)
class Declaration:
    """What a module declares, as ``vorsa inspect`` describes it.

    ``to_dict()`` is the object ``vorsa inspect --json`` prints.
    """

    qualified_name: str | None
    variable_count: int
    parameters: tuple[str, ...]
    equations: tuple[Equation, ...]
    group_slots: tuple[Callback, ...]
    assertions: tuple[Assertion, ...]
    zero_crossings: ZeroCrossings
    setup: bool
    cleanup: bool
    unread_parameters: tuple[str, ...]  # of ``parameters``, those no equation reads: they may go ungiven
    # The tank's variables by role, in variable order; empty when the module is not a tank this host can run.
    variable_roles: tuple[VariableRole, ...] = ()
    _form: Callable[[], dict[str, Any]] | None = dataclasses.field(default=None, compare=False)
    _roles: Callable[[], TankRoles | None] | None = dataclasses.field(default=None, compare=False)

    @functools.cached_property
    def tank(self) -> TankRoles | None:
        """The tank's variables and the roles of its parameters; None when the declaration is not a tank this host
        can run. Read on first use, by calling the module's equations in this process."""
        return None if self._roles is None else self._roles()

    @classmethod
    def _of(cls, core: Any, roles: Callable[[], TankRoles | None] | None = None) -> Declaration:
        """Made from the module's typed declaration, as the core hands its fields over."""
        d = core.declaration
        return cls(unread_parameters=tuple(core.unread_parameters),
            qualified_name=d["qualified_name"], variable_count=d["variable_count"], parameters=tuple(d["parameters"]),
            equations=tuple(
                Equation(index=e["index"], range=SourceRange._of(e["range"]), linearity=e["linearity"],
                         switched_linear=e["switched_linear"], methods=tuple(Callback(**m) for m in e["methods"]),
                         param_methods=tuple(Callback(**m) for m in e["param_methods"]))
                for e in d["equations"]),
            group_slots=tuple(Callback(**g) for g in d["group_slots"]),
            assertions=tuple(Assertion(SourceRange._of(a["range"]), a["message"], a["identifier"])
                             for a in d["assertions"]),
            zero_crossings=ZeroCrossings(**d["zero_crossings"]),
            variable_roles=tuple(VariableRole(**r) for r in d["variable_roles"]),
            setup=d["setup"], cleanup=d["cleanup"], _form=lambda: core.description, _roles=roles)

    def to_dict(self) -> dict[str, Any]:
        """The description as ``vorsa inspect --json`` prints it (a fresh copy)."""
        return self._form()  # type: ignore[misc]

    def __repr__(self) -> str:
        lines = [f"Declaration({self.qualified_name!r}, variables={self.variable_count}, "
                 f"parameters={list(self.parameters)}"]
        if self.variable_roles:
            lines.append(f"  roles: {', '.join(map(str, self.variable_roles))}")
        lines += [f"  {e!r}" for e in self.equations]
        lines.append(f"  group_slots={list(self.group_slots)}")
        lines += [f"  {a!r}" for a in self.assertions]
        if self.__dict__.get("tank") is not None:  # shown once read: reading it runs the module
            lines.append(f"  {self.tank!r}")
        return "\n".join([_clipped(lines[0], 4 * _LONGEST), *_bounded_lines(lines[1:])]) + ")"

    def _repr_html_(self) -> str:
        rows: list[tuple[str, Any]] = [("component", self.qualified_name), ("variables", self.variable_count)]
        if self.variable_roles:
            rows.append(("roles", ", ".join(map(str, self.variable_roles))))
        rows.append(("parameters", ", ".join(self.parameters)))
        rows += [(f"equation {e.index}", f"{e.range.text if e.range else 'no range'}, {e.linearity}")
                 for e in self.equations]
        if self.__dict__.get("tank") is not None:
            rows += [("level, flow variables", f"x[{self.tank.level_variable}], x[{self.tank.flow_variable}]"),
                     ("inflow variables", ", ".join(f"x[{i}]" for i in self.tank.inflow_variables)),
                     ("roles", ", ".join(f"{n}: {r} [{UNITS[r]}]" for n, r in self.tank.parameters.items()))]
        return _html_table("Declaration", rows)


# ---- numbers as the JSON forms carry them -------------------------------------


def _from_bits(bits: str) -> float:
    return struct.unpack("<d", int(bits, 16).to_bytes(8, "little"))[0]


def _array_from_bits(bits: Sequence[str]) -> np.ndarray:
    return np.array([int(b, 16) for b in bits], dtype=np.uint64).view(np.float64)


def _params(params: Mapping[str, Any] | None) -> dict[str, Any]:
    if type(params) is dict:
        return dict(params)
    if params is None:
        return {}
    if not isinstance(params, Mapping):
        raise ValueError("params must be a mapping of parameter names to numbers")
    return dict(params)


# ---- the module ----------------------------------------------------------------


@dataclasses.dataclass(frozen=True, eq=False)
class EquationValues(_ValueEquality):
    """What one equation's callbacks wrote, by slot."""

    index: int
    range: str | None
    methods: dict[int, Any]
    param_methods: dict[int, Any]
    _roles: Mapping[int, str] = dataclasses.field(default_factory=dict, compare=False)  # slot -> declared role
    _param_roles: Mapping[int, str] = dataclasses.field(default_factory=dict, compare=False)

    def _shown(self) -> list[tuple[str, Any]]:
        """Each output as a result shows it: the role its declaration gives it, the slot beside it."""
        return [(f"equation {self.index} {_role(roles, k)} ({what} {k})", v)
                for what, roles, values in (("slot", self._roles, self.methods),
                                            ("param slot", self._param_roles, self.param_methods))
                for k, v in values.items()]


def _role(roles: Mapping[int, str], slot: int) -> str:
    return roles.get(slot, "unknown").replace("_", " ")


@dataclasses.dataclass(frozen=True, repr=False, eq=False)
class Evaluation(_ValueEquality):
    """Every callback's output at one point, or at each point of an array of them.

    Values by role: residual and constant a float, derivatives and rows a
    NumPy float64 array, lists a list of ints, flags an int, unknown outputs
    the bytes written, none None. Evaluated at arrays of points (see
    ``Module.eval``), each value is an array whose leading shape is the
    points' shape: doubles float64 (with one more axis for derivatives and
    rows), int32 roles int32, a flag uint8, a list int32 (one more axis),
    unknown outputs uint8; ``assertion_holds`` and ``assertion_failed`` are
    bool arrays, ``variables`` has the points' shape and one more axis.
    ``to_dict()`` (one point only) is the object ``vorsa eval --json --bits``
    prints.
    """

    parameters: dict[str, float]
    variables: np.ndarray
    mode: Any  # an int, or an int32 array over the points
    equations: tuple[EquationValues, ...]
    group_slots: dict[int, Any]
    assertion_holds: Any  # bool (array over the points); None when the module has no assertion check
    _failed: Any = dataclasses.field(compare=False)
    _form: Callable[[], Mapping[str, Any]] | None = dataclasses.field(compare=False)
    _name: str | None = dataclasses.field(compare=False)  # the module's qualified name
    _message: str = dataclasses.field(compare=False)  # the assertion's message, shown where it refuses
    _group_roles: Mapping[int, str] = dataclasses.field(default_factory=dict, compare=False)
    _variable_roles: tuple[VariableRole, ...] = dataclasses.field(default=(), compare=False)

    @property
    def assertion_failed(self) -> Any:
        """True exactly when ``vorsa eval`` would exit 1 (a bool array over arrays of points)."""
        return self._failed

    @property
    def success(self) -> Any:
        """True unless the module's assertion refused the parameters (a bool array over arrays of points)."""
        return np.logical_not(self._failed) if isinstance(self._failed, np.ndarray) else not self._failed

    @property
    def message(self) -> str:
        """The refusing assertion's message ("Input must be non zero"), or "" when none refused (at any point)."""
        return self._message if np.any(self._failed) else ""

    def _title(self) -> str:
        shape = self.variables.shape[:-1]
        if not shape:
            return f"Evaluation of {self._name} at one point"
        points = int(np.prod(shape))
        refused = int(np.count_nonzero(self._failed)) if self._failed is not None else 0
        return (f"Evaluation of {self._name} at {points} point{'s' if points != 1 else ''}, shape {shape}"
                + (f", the assertion refused at {refused}" if refused else ""))

    def _shown(self) -> list[tuple[str, str]]:
        rows: list[tuple[str, Any]] = [("mode", self.mode), ("variables", self.variables)]
        rows += [(str(r), self.variables[..., r.variable]) for r in self._variable_roles]
        for e in self.equations:
            rows += e._shown()
        rows += [(f"group {_role(self._group_roles, k)} (slot {k})", v) for k, v in self.group_slots.items()]
        rows = [(k, _shown(v)) for k, v in rows]
        rows.append(("assertion", "refused: " + self._refusal() if np.any(self.assertion_failed) else "holds"))
        return rows

    def _refusal(self) -> str:
        """Why the assertion refused, as ``simulate`` would raise it: at one point with where it is, its identifier
        and the parameters whose 0 makes it fail; over arrays of points the module's message."""
        if self._form is None:
            return self.message
        a = next((a for a in self._form()["assertions"] if a["holds"] is False), None)
        if a is None:
            return self.message
        return _core.assertion_sentence(a["message"] or "", a["identifier"] or "", a["range"] or "",
                                        [(z["name"], float(z["value"])) for z in a["zeros"]])

    def _repr_html_(self) -> str:
        return _html_table(self._title(), self._shown())

    def __getstate__(self) -> dict[str, Any]:
        # The form is made when asked for; a pickle carries it made.
        state = dict(self.__dict__)
        if self._form is not None:
            state["_form"] = functools.partial(copy.deepcopy, dict(self._form()))
        return state

    def to_dict(self) -> dict[str, Any]:
        """The evaluation as ``vorsa eval --json --bits`` prints it (a fresh copy; one point only)."""
        if self._form is None:
            raise ValueError("to_dict() is the form of one point; this evaluation covers an array of points")
        return dict(self._form())

    def __repr__(self) -> str:
        return "\n".join([f"<{self._title()}"] + _bounded_lines([f"  {k}: {v}" for k, v in self._shown()])) + ">"


def _variable_points(variables: Any, count: int,
                     indices: Callable[[list[Any]], list[int]]) -> tuple[np.ndarray, tuple[int, ...] | None]:
    """The variables as given to ``eval`` to a module of ``count`` variables:
    (one point's values, None), or (one row per point, the points' shape)
    when any variable is an array. ``indices`` gives the index of each key
    of a mapping: an index, or a role of the tank's variables."""
    if variables is None:
        return np.zeros(0), None
    if isinstance(variables, np.ndarray):
        _refuse_bools([variables], "the variables")
        if variables.ndim <= 1:
            return np.ascontiguousarray(variables, dtype=np.float64).ravel(), None
        columns: list[Any] = list(variables)
    elif isinstance(variables, Mapping):
        keys = [k if isinstance(k, (str, bool)) else int(k) for k in variables]
        items = list(zip(indices(keys), variables.values()))
        for i, _ in items:
            _core.require_known_variable(i, count)
        columns = [0.0] * (max((i for i, _ in items), default=-1) + 1)
        for i, v in items:
            columns[i] = v
    else:
        columns = variables if type(variables) is list else list(variables)
    _refuse_bools(columns, "the variables")
    try:
        one = np.array(columns, dtype=np.float64)
        if one.ndim == 1:
            return one, None
    except ValueError:  # arrays of different shapes: broadcast below
        pass
    arrays = np.broadcast_arrays(*[np.asarray(v, dtype=np.float64) for v in columns])
    shape = arrays[0].shape
    return np.ascontiguousarray(np.stack([a.ravel() for a in arrays], axis=1)), shape


class BoundModule:
    """A module with its parameters bound (made by ``Module.bind``): its setup
    ran once, and ``eval`` calls every callback without setting it up again.

    ``eval`` may be called from several threads at once; at arrays of points
    it runs with the GIL released.
    """

    def __init__(self, module: Module, core: Any, params: dict[str, Any], allow_missing: bool):
        self.module = module
        self._core = core
        self._params = params
        self._allow_missing = allow_missing
        self._parameters = core.parameters
        self._count = core.variable_count

    @property
    def parameters(self) -> dict[str, float]:
        """The parameters the module asks for, with the values bound (+0.0 where none was given)."""
        return dict(self._parameters)

    def eval(self, variables: Sequence[Any] | Mapping[int, Any] | np.ndarray | None = None,
             mode: int | np.ndarray = 0) -> Evaluation:
        """Every callback's output at one point, or at each point of arrays of them.

        ``variables`` is a sequence (variable i is element i) or a mapping of
        indices, or of the roles of a tank's variables (``{"level": 2}``,
        ``Declaration.variable_roles``), to values; variables not given are
        +0, and one given twice (by its index and its role) is refused. When the values are
        NumPy arrays (of one shape, or shapes that broadcast to one), every
        callback is evaluated at each point, in C++ with the GIL released, and
        each output is an array with the points' shape in front; ``mode`` may
        then be an array of that shape too. Each point's values equal those of
        one-point ``eval`` at that point bit for bit.

        The callbacks run in this process, for speed, not in a child as
        ``simulate`` and ``sweep`` run them: a module that crashes here takes
        the interpreter with it.
        """
        x, shape = _variable_points(variables, self._count, self.module._core.variable_indices)
        if shape is None and (type(mode) is int or np.ndim(mode) == 0):
            mode = int(mode)
            point, equations, group, checked, failed = self._core.evaluate(x, mode)
            return self.module._evaluation(self._parameters, point, mode, equations, group, checked, failed,
                                           lambda: self.module._core.evaluate(self._params, list(enumerate(x.tolist())),
                                                                              mode, self._allow_missing))
        if shape is None:
            shape = np.shape(mode)
            x = np.broadcast_to(x, shape + x.shape).reshape(-1, x.size)
        modes = np.ascontiguousarray(np.broadcast_to(np.asarray(mode, dtype=np.int32), shape)).ravel()
        equations, group, checked, failed = self._core.evaluate_many(x, modes if modes.size != 1 else modes[:1])
        points = np.zeros((x.shape[0], self._count))
        points[:, :x.shape[1]] = x
        at = lambda a: a if a is None else a.reshape(shape + a.shape[1:])  # noqa: E731
        return self.module._evaluation(
            self._parameters, _readonly(points.reshape(shape + (self._count,))), _readonly(modes.reshape(shape)),
            [({k: at(v) for k, v in m.items()}, {k: at(v) for k, v in p.items()}) for m, p in equations],
            {k: at(v) for k, v in group.items()}, checked, at(failed), None)

    def __repr__(self) -> str:
        return f"<vorsa.BoundModule {self.module.declaration.qualified_name} {self._parameters}>"


class Module:
    """A module loaded into this process's stand-in host (made by ``load``)."""

    def __init__(self, core: Any):
        self._core = core
        self._declaration: Declaration | None = None
        self._equations: list[tuple[int, str | None, dict[int, str], dict[int, str]]] | None = None
        self._group_roles: dict[int, str] = {}
        self._has_assertions = False
        self._assertion_message = ""
        self._bound: tuple[Any, BoundModule] | None = None

    @property
    def path(self) -> str:
        """The module file as given to ``load``."""
        return self._core.path

    @property
    def declaration(self) -> Declaration:
        """The typed declaration, as ``vorsa inspect`` describes it (made in the child process at load)."""
        if self._declaration is None:
            core = self._core
            self._declaration = Declaration._of(core, lambda: TankRoles._of(core))
        return self._declaration

    @property
    def parameter_names(self) -> list[str]:
        """The names the module's setup asks the host for, in order."""
        return list(self._core.parameter_names)

    @property
    def variable_count(self) -> int:
        """How many variables the module's equations span."""
        return self.declaration.variable_count

    def bind(self, params: Mapping[str, float | str] | None = None, allow_missing: bool = False) -> BoundModule:
        """The module with these parameters bound: the setup runs once, then
        ``BoundModule.eval`` evaluates at any number of points.

        ``params`` maps parameter names to numbers (or to text read as
        ``--param`` reads it, such as ``"0x1.8p+1"`` or ``"-0.0"``). Every
        name the module asks for must be given (a ``ValueError`` names the
        missing ones) unless ``allow_missing``, which takes them as +0.
        """
        p = _params(params)
        return BoundModule(self, self._core.bind(p, bool(allow_missing)), p, bool(allow_missing))

    def _bound_for(self, params: Mapping[str, float | str] | None, allow_missing: bool) -> BoundModule:
        """The binding of the last call when these are its parameters to the bit, else a new one."""
        p = _params(params)
        items = tuple(p.items())
        key: Any = (allow_missing, items)
        if any(type(v) is float and (v == 0.0 or v != v) for _, v in items):
            # Where == does not tell the bits apart (-0.0 and 0.0, NaN payloads), floats by their bits.
            key = (allow_missing, tuple((k, v.hex() if type(v) is float else (type(v), v)) for k, v in items), 0)
        if self._bound is None or self._bound[0] != key:
            self._bound = (key, BoundModule(self, self._core.bind(p, allow_missing), p, allow_missing))
        return self._bound[1]

    def _evaluation(self, parameters: dict[str, float], x: np.ndarray, mode: Any, equations: list[Any],
                    group: dict[int, Any], checked: bool, failed: Any,
                    form: Callable[[], Mapping[str, Any]] | None) -> Evaluation:
        if self._equations is None:
            d = self.declaration
            self._equations = [(e.index, e.range.text if e.range else None, {c.slot: c.role for c in e.methods},
                                {c.slot: c.role for c in e.param_methods}) for e in d.equations]
            self._group_roles = {c.slot: c.role for c in d.group_slots}
            self._has_assertions = bool(d.assertions)
            self._assertion_message = next((a.message or "" for a in d.assertions), "")
        holds = None
        if checked and self._has_assertions:
            holds = not failed if form is not None else np.logical_not(failed)
        return Evaluation(dict(parameters), x, mode,
                          tuple(EquationValues(i, r, m, p, roles, param_roles)
                                for (i, r, roles, param_roles), (m, p) in zip(self._equations, equations)),
                          group, holds, failed, form, self.declaration.qualified_name, self._assertion_message,
                          self._group_roles, self.declaration.variable_roles)

    def eval(self, params: Mapping[str, float | str] | None = None,
             variables: Sequence[Any] | Mapping[int, Any] | np.ndarray | None = None,
             mode: int | np.ndarray = 0, allow_missing: bool = False) -> Evaluation:
        """Every callback's output at one point, as ``vorsa eval`` computes it.

        ``params`` maps parameter names to numbers (or to text read as
        ``--param`` reads it, such as ``"0x1.8p+1"`` or ``"-0.0"``); every
        name the module asks for must be given (a ``ValueError`` names the
        missing ones) unless ``allow_missing``, which takes them as +0.
        ``variables`` is a sequence (variable i is element i) or
        a mapping of indices, or of the roles of a tank's variables
        (``{"level": 2}``), to values; variables not given are +0. ``mode``
        is element 0 of the integer vector. The parameters are bound once and
        kept for the next call with the same ones (see ``bind``); NumPy
        arrays as variables evaluate at each of their points (see
        ``BoundModule.eval``). The callbacks run in this process, for speed,
        not in a child as ``simulate`` and ``sweep`` run them: a module that
        crashes here takes the interpreter with it.
        """
        return self._bound_for(params, bool(allow_missing)).eval(variables, mode)

    def assertion_holds(self, params: Mapping[str, float | str] | None = None, allow_missing: bool = False) -> bool:
        """Whether the module's assertion check accepts these parameters (True when it has none)."""
        return not self.eval(params, allow_missing=allow_missing).assertion_failed

    def __reduce__(self):
        return (load, (self.path,))

    def __repr__(self) -> str:
        return f"<vorsa.Module {self.declaration.qualified_name} from {self.path!r}>"


def load(path: str | os.PathLike[str], timeout: float | None = None,
         memory_limit: int | str | None = None) -> Module:
    """Loads a module into the stand-in host.

    The module is first declared and described in a child process, contained
    as every ``vorsa`` command runs a module and killed after ``timeout``
    seconds (``vorsa``'s default of 10 s when None): a module that crashes,
    hangs or ends the process there raises ``ModuleError`` with ``vorsa``'s
    message. The child's address space may grow by ``memory_limit`` (bytes,
    or a text as ``vorsa``'s ``--memory-limit`` takes: "4G"; 0 for none; half
    the machine's memory when None). Then it is loaded into this process,
    where evaluation runs.
    """
    return Module(_core.load(os.fspath(path), _optional_float(timeout), _memory_limit(memory_limit)))


def _memory_limit(memory_limit: int | str | None) -> str | None:
    """``memory_limit=`` as the extension takes it: the text of --memory-limit."""
    return None if memory_limit is None else str(memory_limit)


# ---- solving and simulating -------------------------------------------------------


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Solution(_ValueEquality):
    """Equation 0 solved for one of the tank's variables by Newton's method (KINSOL).

    ``value`` is the unknown: the flow [m³/s] given the level [m], or the
    level given the flow; ``known`` the other, ``residual`` equation 0's
    residual [m] there. ``trace`` and ``trace_residuals`` (read-only arrays)
    are the iterates, the guess first.
    """

    unknown: str  # "flow" or "level"
    variable: int
    value: float
    residual: float
    iterations: int
    converged: bool
    message: str
    known: float
    guess: float
    trace: np.ndarray  # the unknown at each iterate, the guess first
    trace_residuals: np.ndarray

    @property
    def success(self) -> bool:
        """True when Newton's method converged."""
        return self.converged

    @property
    def units(self) -> dict[str, str]:
        """The unit of the unknown, of the known quantity and of the residual."""
        known = "level" if self.unknown == "flow" else "flow"
        return {self.unknown: UNITS[self.unknown], known: UNITS[known], "residual": UNITS["level"]}

    def to_pandas(self) -> Any:
        """The iterates as a pandas DataFrame indexed by iteration; ``attrs["units"]`` holds the units."""
        pd = _pandas()
        frame = pd.DataFrame({self.unknown: self.trace, "residual": self.trace_residuals},
                             index=pd.RangeIndex(len(self.trace), name="iteration"))
        frame.attrs["units"] = self.units
        return frame

    def __repr__(self) -> str:
        return (f"<Solution {self.unknown} = {self.value!r} {UNITS[self.unknown]}, residual {self.residual!r}, "
                f"{self.iterations} iterations: {self.message}>")

    def _repr_html_(self) -> str:
        return _html_table("Solution", [(self.unknown + f" [{UNITS[self.unknown]}]", repr(self.value)),
                                        ("residual", repr(self.residual)), ("iterations", self.iterations),
                                        ("converged", self.converged), ("message", self.message)])


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class Simulation(_ValueEquality):
    """A tank integrated with IDA: one row per output time, then the end.

    ``t`` [s], ``level`` [m] and ``flow`` [m³/s] are read-only arrays (the
    rows of ``vorsa simulate``'s CSV); ``units`` names them.
    ``output_interval`` [s] is NaN when ``output_times`` gave the rows. ``end_time`` [s]
    is where the run stopped, at the stop time or when the tank ran empty.
    """

    t: np.ndarray
    level: np.ndarray
    flow: np.ndarray
    stop_reason: str  # "stop_time", "empty" or "failure"
    end_time: float
    statistics: dict[str, int]  # steps, residual_evaluations, jacobian_evaluations, nonlinear_iterations
    output_interval: float
    component: str
    level_variable: int
    flow_variable: int
    inflow_variables: tuple[int, ...]
    coefficient: float
    root_precision: float = 0.0  # how closely the empty time is known
    message: str = ""

    @property
    def empty_time(self) -> float | None:
        """When the tank ran empty [s] (known to about ``root_precision``), or None if it did not."""
        return self.end_time if self.stop_reason == "empty" else None

    @property
    def success(self) -> bool:
        """True when the integration reached the stop time or the empty tank (IDA did not fail)."""
        return self.stop_reason != "failure"

    @property
    def units(self) -> dict[str, str]:
        """The unit of each array and time: ``t``, ``level``, ``flow``, ``end_time``."""
        return {"t": UNITS["time"], "level": UNITS["level"], "flow": UNITS["flow"], "end_time": UNITS["time"]}

    def to_pandas(self) -> Any:
        """The rows as a pandas DataFrame: index ``time``, columns ``level`` and ``flow``; ``attrs["units"]``."""
        pd = _pandas()
        frame = pd.DataFrame({"level": self.level, "flow": self.flow}, index=pd.Index(self.t, name="time"))
        frame.attrs["units"] = {"time": UNITS["time"], "level": UNITS["level"], "flow": UNITS["flow"]}
        return frame

    def __repr__(self) -> str:
        how = f"empty at t = {self.end_time!r} s" if self.stop_reason == "empty" else \
            f"{self.stop_reason} at t = {self.end_time!r} s"
        ends = f", level {self.level[0]!r} → {self.level[-1]!r} m" if len(self.level) else ""
        return f"<Simulation {self.component}: {how}, {len(self.t)} rows{ends}>"

    def _repr_html_(self) -> str:
        rows: list[tuple[str, Any]] = [("component", self.component), ("stop reason", self.stop_reason),
                                       ("end time [s]", repr(self.end_time)), ("rows", len(self.t))]
        if len(self.t):
            rows += [("level [m]", f"{self.level[0]!r} → {self.level[-1]!r}"),
                     ("flow [m³/s]", f"{self.flow[0]!r} → {self.flow[-1]!r}")]
        rows += [(k.replace("_", " "), v) for k, v in self.statistics.items()]
        if self.message:
            rows.append(("message", self.message))
        return _html_table("Simulation", rows)


def _core_of(module: Module | Any) -> Any:
    if isinstance(module, Module):
        return module._core
    raise TypeError("expected a vorsa.Module (from vorsa.load)")


def _optional_float(x: float | None) -> float | None:
    return None if x is None else float(x)


def _number(x: Any, what: str) -> float:
    """``x`` as a float; a bool is refused, as the command line refuses ``true``."""
    if isinstance(x, (bool, np.bool_)):
        raise ValueError(f"{what} is {x!r}, a bool, not a number")
    return float(x)


def _refuse_bools(values: Any, what: str) -> None:
    """Refuses a bool, or an array of them, among ``values``."""
    for v in values:
        if isinstance(v, (bool, np.bool_)) or (isinstance(v, np.ndarray) and v.dtype == np.bool_):
            raise ValueError(f"{what} holds {v!r}, a bool, not a number")


def solve(module: Module, params: Mapping[str, float | str] | None = None, level: float | None = None,
          flow: float | None = None, guess: float | None = None, allow_missing: bool = False) -> Solution:
    """Solves the tank's equation 0 as ``vorsa solve`` does.

    Give the level [m] to solve for the flow [m³/s], or the flow to solve
    for the level. Newton starts at ``guess``, by default where ``vorsa solve``
    starts (for the flow sqrt(level) scaled by the module's residual, for the
    level 0; the start's sign picks the root). Raises ``AssertionFailed``
    when the module's assertion refuses the parameters, ``ValueError`` for
    parameters without physical meaning and ``SolverError`` when Newton's
    method does not converge. Every parameter the module asks for must be
    given unless ``allow_missing`` (then missing ones are +0). Newton's
    method runs in this process, for speed, not in a child as ``simulate``
    and ``sweep`` run the module: a module that crashes here takes the
    interpreter with it.
    """
    if (level is None) == (flow is None):
        raise ValueError("give either the level (to solve for the flow) or the flow (to solve for the level)")
    for_flow = level is not None
    known = _number(level, "the level") if for_flow else _number(flow, "the flow")
    d = _core_of(module).solve(_params(params), for_flow, known, None if guess is None else _number(guess, "the guess"),
                               bool(allow_missing))
    s = Solution(unknown=d["unknown"], variable=d["variable"], value=d["value"], residual=d["residual"],
                 iterations=d["iterations"], converged=d["converged"], message=d["message"], known=d["known"],
                 guess=d["guess"], trace=_readonly(d["trace_value"]), trace_residuals=_readonly(d["trace_residual"]))
    if not s.converged:
        raise SolverError(d["failure"], s)
    return s


def simulate(module: Module, params: Mapping[str, float | str] | None, level0: float, stop_time: float,
             inflows: Sequence[float] = (), output_interval: float | None = None,
             rtol: float | None = None, output_times: Sequence[float] | np.ndarray | None = None,
             allow_missing: bool = False, timeout: float | None = None, contained: bool = True) -> Simulation:
    """Integrates the tank from t = 0 as ``vorsa simulate`` does.

    ``level0`` is the initial level [m], ``stop_time`` the end [s];
    ``inflows`` holds one constant inflow [m³/s] per inflow of the component,
    in variable order (missing ones are 0); ``output_interval`` [s] defaults
    to the stop time / 100 and ``rtol`` (relative) to 1e-10.
    ``output_times`` [s], instead of an interval, gives the times of the
    rows after the first: increasing, after 0, at most the stop time (a last
    row at the stop time follows unless the last is it). The integration ends at the stop
    time or when the tank runs empty. Raises ``AssertionFailed`` when the
    module's assertion refuses the parameters, ``ValueError`` for input that
    cannot be integrated and ``SolverError`` (with what was computed) when
    IDA fails. Every parameter the module asks for must be given unless
    ``allow_missing`` (then missing ones are +0). A run still going after
    ``timeout`` seconds raises ``TimeoutError``; Ctrl-C stops it with
    ``KeyboardInterrupt``. Rows that would not fit in memory raise
    ``MemoryError`` with their size before the module runs.

    The module runs in a child process, as ``vorsa simulate`` runs it: when
    it crashes or ends the process there, ``ModuleError`` names the phase
    and the signal or exit status; a call into it that does not return
    within ``timeout`` seconds (10 when None) raises ``TimeoutError``; the
    interpreter goes on either way. ``contained=False`` runs it in this
    process instead, where a crash takes the interpreter with it.
    """
    times: list[float] = []
    if output_times is not None:
        if output_interval is not None:
            raise ValueError("give output_interval or output_times, not both")
        times = np.asarray(output_times, dtype=np.float64).ravel().tolist()
        if not times:
            raise ValueError("output_times is empty")
    d = _core_of(module).simulate(_params(params), _number(level0, "level0"), _number(stop_time, "stop_time"),
                                  [_number(q, "an inflow") for q in inflows],
                                  _optional_float(output_interval), _optional_float(rtol), times,
                                  bool(allow_missing), _optional_float(timeout), bool(contained))
    s = Simulation(t=_readonly(d["t"]), level=_readonly(d["level"]), flow=_readonly(d["flow"]),
                   stop_reason=d["stop_reason"], end_time=d["end_time"],
                   statistics=dict(d["statistics"]), component=d["component"],
                   output_interval=d["output_interval"] if not times else float("nan"),
                   level_variable=d["level_variable"], flow_variable=d["flow_variable"],
                   inflow_variables=tuple(d["inflow_variables"]), coefficient=d["coefficient"],
                   root_precision=d["root_precision"], message=d["message"])
    if s.stop_reason == "failure":
        raise SolverError(d["failure"], s)
    return s


# ---- sweeps ----------------------------------------------------------------------


def _raise_sweep_error(kind: str, text: str, result: SweepResult, first: Sequence[Any]) -> None:
    error: BaseException = _ERROR_CLASSES[kind](text)  # type: ignore[misc]
    if kind == "assertion":
        error.message, error.identifier, error.location = first[3], first[4], first[5]  # type: ignore[attr-defined]
    error.result = result  # type: ignore[attr-defined]
    raise error


def sweep(module: Module, params: Mapping[str, float | str] | None, vary: Mapping[str, Sequence[float]],
          level0: float | None = None, stop_time: float | None = None, inflows: Sequence[float] = (),
          output_interval: float | None = None, rtol: float | None = None,
          executor: concurrent.futures.Executor | None = None, threads: int | None = None,
          chunk_size: int | None = None, errors: str = "raise", on_interrupt: str = "raise",
          progress: Any = None, contained: bool = True, timeout: float | None = None) -> SweepResult:
    """Runs one simulation per point of a grid, as ``simulate`` would run each.

    The grid is every combination of the values in ``vary``, the first name
    varying slowest. A name in ``vary`` is a module parameter, or one of the
    run's options: ``level0`` [m], ``stop_time`` [s], ``rtol``, an inflow
    [m³/s] by its role (``inflow``, or ``inflow1``, ``inflow2``, ... where the
    tank has several: ``Declaration.variable_roles``); ``params`` gives the other parameters, and
    ``level0``, ``stop_time``, ``inflows``, ``output_interval`` and
    ``rtol`` the options not varied, as for ``simulate``.

    By default the points run on ``threads`` threads (the CPU count) of the
    C++ side, the GIL released for the whole sweep, each thread taking the
    next chunk of points as it frees up (``chunk_size`` points, or chunks
    that shrink as the grid runs out). On an ``executor``, any
    ``concurrent.futures.Executor`` such as a process pool or a Dask
    client's ``client.get_executor()`` (or the client itself), the grid is cut into slices, each
    one task: a task carries the module's path and its slice, and loads the
    module once per process; slices are sized to take about 0.1 s each (or
    ``chunk_size`` points). The table does not depend on the executor, the
    thread count, the chunks or the slices.

    ``errors="raise"`` (the default): when points cannot be simulated, the
    error ``simulate`` would raise for the first of them is raised after all
    have run, naming every failing point; its ``result`` holds the table
    with the error columns. ``errors="record"``: failing points are rows,
    with ``error``, ``error_message``, ``error_identifier`` and
    ``error_location``.

    Ctrl-C, or SIGTERM while the sweep runs in the main thread with
    SIGTERM's default action, stops the sweep: on its own threads the
    simulations running finish and no other starts; on an executor the
    slices running finish (within about 0.1 s) and pending ones are
    cancelled. The sweep's threads end, and ``Interrupted`` (a ``KeyboardInterrupt``) is raised
    with the finished points as its ``result``; with
    ``on_interrupt="return"`` Ctrl-C returns them instead (``success``
    False, ``interrupted`` True).

    ``progress``: None (the default) shows tqdm's bar, with its rate and
    the time left, where someone can see it: in a Jupyter notebook as text
    in the cell's output (what a saved notebook shows; ``tqdm.notebook.tqdm``
    for the widget), or on stderr when stderr is a terminal; nothing
    elsewhere (a pipe, a file, a batch job) or without tqdm. True shows the bar wherever
    this runs, False nothing. Otherwise a bar class such as ``tqdm.tqdm``
    (made with the total), a bar object with ``update(n)``, or a callable
    called with (points done, points in all) as chunks or slices finish. A
    bar made here is closed however the sweep ends, its line ended: at the
    points that finished, with "interrupted" (Ctrl-C, SIGTERM) or "failed"
    after its figures when the sweep did not run to its end.

    The module runs in child processes, as ``simulate``'s does: on the
    sweep's own threads one child runs the whole grid on its threads, on an
    executor one child per slice. A crash or an exit of the module there
    raises ``ModuleError`` naming the phase and the signal or exit status, a
    call into it that does not return within ``timeout`` seconds (10 when
    None) ``TimeoutError``; Ctrl-C ends the simulations running at once and
    keeps the finished ones. ``contained=False`` runs the simulations in the
    processes that run the sweep instead.
    """
    core = _core_of(module)
    tank = module.declaration.tank
    if tank is not None:
        inflow_names = [r.role for r in module.declaration.variable_roles if r.variable in tank.inflow_variables]
        wrong = [n for n in vary if _sweep.INFLOW_LIKE.match(n) and n not in inflow_names]
        if wrong:
            count = len(inflow_names)
            raise ValueError(f"{', '.join(wrong)}: {tank.component} has "
                             + (f"1 inflow: give it as {inflow_names[0]}" if count == 1 else
                                f"{count} inflows: give them as {' and '.join(inflow_names)}") + ", its role")
    return _sweep.run_sweep(core, os.path.abspath(module.path), _params(params), vary, level0, stop_time, inflows,
                            output_interval, rtol, executor, threads, chunk_size, errors, on_interrupt, progress,
                            _sweep_units(module), _raise_sweep_error, bool(contained), _optional_float(timeout))


def _sweep_units(module: Module) -> dict[str, str]:
    units = {"end_time": UNITS["time"], "final_level": UNITS["level"], "final_flow": UNITS["flow"],
             "level0": UNITS["level"], "stop_time": UNITS["time"]}
    tank = module.declaration.tank
    if tank is not None:
        units.update(tank.units)
        units.update({r.role: UNITS["flow"] for r in module.declaration.variable_roles
                      if r.variable in tank.inflow_variables})
    return units


# ---- checks -------------------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class CheckResult:
    """One check's outcome: status pass, fail, skip, crashed or timeout."""

    id: str
    status: str
    reason: str
    details: tuple[str, ...]
    signal: int | None = None
    signal_name: str | None = None

    @property
    def passed(self) -> bool:
        """True when the check passed."""
        return self.status == "pass"

    @property
    def success(self) -> bool:
        """True unless the check failed, crashed or timed out (a skipped check is no failure)."""
        return self.status in ("pass", "skip")

    @property
    def message(self) -> str:
        """Why the check ended as it did (its reason), or its status when it gives none."""
        return self.reason or self.status


@dataclasses.dataclass(frozen=True, repr=False)
class CheckReport:
    """``vorsa check`` on one module: the seed that replays it and every selected check's result."""

    module: str
    seed: int
    cases: int
    threads: int
    results: tuple[CheckResult, ...]
    tally: str = dataclasses.field(default="", compare=False)

    @property
    def failed(self) -> tuple[CheckResult, ...]:
        """The checks that failed, crashed or timed out."""
        return tuple(r for r in self.results if not r.success)

    @property
    def ok(self) -> bool:
        """True when no check failed, crashed or timed out and at least one passed (vorsa check's exit 0)."""
        return not self.failed and any(r.passed for r in self.results)

    @property
    def success(self) -> bool:
        """The same as ``ok``."""
        return self.ok

    @property
    def message(self) -> str:
        """How many checks ended how, as ``vorsa check`` tallies them, and which failed:
        "12 checks, 11 passed, 0 failed, 1 skipped"."""
        return self.tally + (f"; failed: {', '.join(r.id for r in self.failed)}" if self.failed else "")

    def __repr__(self) -> str:
        return f"<CheckReport {self.module} (seed {self.seed}): {self.message}>"

    def _repr_html_(self) -> str:
        return _html_table(f"vorsa check {self.module}, seed {self.seed}: {self.message}",
                           [(r.id, f"{r.status}: {r.reason}" if r.reason else r.status) for r in self.results])

    def __getitem__(self, check_id: str) -> CheckResult:
        for r in self.results:
            if r.id == check_id:
                return r
        raise KeyError(check_id)


def _path_of(module: Module | str | os.PathLike[str]) -> str:
    """The module file of a loaded ``Module`` (the calls that run it contained load it in their own children), or
    the path given."""
    return module.path if isinstance(module, Module) else os.fspath(module)


def check(path: Module | str | os.PathLike[str], select: str | Sequence[str] | None = None, seed: int | None = None,
          exclude: str | Sequence[str] | None = None, cases: int = _core.check_defaults["cases"],
          threads: int = _core.check_defaults["threads"],
          progress: Any = None, timeout: float | None = None, memory_limit: int | str | None = None) -> CheckReport:
    """Runs ``vorsa check``'s conformance checks on a module file (or the file of a loaded ``Module``), each in a
    child process.

    ``select`` and ``exclude`` are regular expressions searched in the check
    ids (``vorsa check -t`` and ``-x``); ``seed`` replays the random inputs
    of an earlier run (drawn, and reported in the result, when None).
    ``progress`` is told of each check as it ends, as ``sweep``'s is of
    points: None (the default) for a bar where it can be seen (a notebook,
    or stderr on a terminal), True for a bar wherever this runs, False for
    none, a bar class, a bar object, or a callable called with (checks
    done, checks selected). A bar made here is closed as ``sweep``'s is;
    SIGTERM (its default action, in the main thread) ends the bar's line
    with "terminated", then the process as it would have.
    ``timeout`` is the time limit in seconds of each check's child (and of
    the load before them) instead of ``vorsa check``'s, which grows with
    ``cases``. Each child's address space may grow by ``memory_limit``, as
    for ``load`` (bytes, or a text as ``--memory-limit`` takes; 0 for none;
    half the machine's memory when None): a module that takes more is the
    module's failure, a check that crashes or fails.
    """
    as_list = lambda x: [] if x is None else [x] if isinstance(x, str) else list(x)  # noqa: E731
    bar: _sweep.Progress | None = None

    def report(done: int, total: int) -> None:
        nonlocal bar
        if bar is None:  # the number of checks is known once the selection is made, before the first check
            bar = _sweep.Progress(progress, total, desc="vorsa.check", unit="check")
        bar.catch_up(done)

    finished = False
    try:
        with _sweep.EndBarOnSigterm(lambda: bar):
            d = _core.check(_path_of(path), as_list(select), as_list(exclude), seed, int(cases), int(threads),
                            report if _sweep.reports(progress) else None, _optional_float(timeout),
                            _memory_limit(memory_limit))
        finished = True
    except KeyboardInterrupt:
        if bar is not None:
            bar.close(outcome="interrupted")
        raise
    finally:
        if bar is not None:
            bar.close(outcome=None if finished else "failed")
    results = tuple(CheckResult(id=c["id"], status=c["status"], reason=c["reason"], details=tuple(c["details"]),
                                signal=c.get("signal"), signal_name=c.get("signal_name")) for c in d["checks"])
    return CheckReport(module=d["module"], seed=d["seed"], cases=d["cases"], threads=d["threads"], results=results,
                       tally=d["tally"])
