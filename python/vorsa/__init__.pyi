"""The stand-in host as a Python library: load a module, read its declaration, evaluate it, run its tank."""

import concurrent.futures
import os
from typing import Any, Callable, Iterator, Mapping, Sequence

import numpy as np
import numpy.typing as npt

from ._core import AssertionFailed as AssertionFailed, ModuleError as ModuleError

Params = Mapping[str, float | str]
FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
# What a callback's output is by its role: a float, an array, a list of ints, an int, bytes or None.
SlotValue = float | FloatArray | list[int] | int | bytes | None
# progress=: None (a bar where it can be seen: a notebook, or stderr on a terminal), True, False, a bar class,
# a bar object with update(n), or a callable (points done, points in all).
Progress = bool | Callable[[int, int], object] | Any

__version__: str

UNITS: Mapping[str, str]

def modules() -> dict[str, str]:
    """The module files this build or installation has, by name, those that exist."""

class SolverError(RuntimeError):
    """Newton's method did not converge, or the integration failed; ``result`` is what was computed."""
    result: Solution | Simulation | SweepResult | None
    def __init__(self, message: str, result: Solution | Simulation | SweepResult | None = ...) -> None: ...

class CheckFailed(RuntimeError):
    """export_fmu refused a module that fails conformance checks; ``failed`` names them."""
    failed: list[str]

class Interrupted(KeyboardInterrupt):
    """Ctrl-C or SIGTERM stopped a sweep; ``result`` holds the points that finished, ``signal`` the signal."""
    result: SweepResult
    signal: int
    def __init__(self, result: SweepResult, signal_number: int) -> None: ...

class SourceRange:
    """A place in the component's source, ``Vorsa.dolvy:36:4-36:27``."""
    text: str
    qualified_name: str | None
    begin_line: int
    begin_column: int
    end_line: int
    end_column: int

class Callback:
    """A registered callback: its slot, the role its output gives it, what it reads, and the role's details."""
    slot: int
    role: str
    bytes: int
    depends_on: tuple[str, ...]
    indices: tuple[int, ...] | None
    value: int | None
    count: int | None
    length: int | None
    nonzero: dict[int, float] | None
    size: int | None

class Equation:
    """One equation: its source range, linearity and callbacks."""
    index: int
    range: SourceRange | None
    linearity: str
    switched_linear: int | None
    methods: tuple[Callback, ...]
    param_methods: tuple[Callback, ...]

class Assertion:
    """The group's assertion: where it is, its message and identifier."""
    range: SourceRange | None
    message: str | None
    identifier: str | None

class ZeroCrossings:
    """Whether zero crossings were declared, and each list's (present, count)."""
    declared: bool
    lists: tuple[tuple[bool, int], ...]

class TankRoles:
    """The tank's level, flow and inflow variables, and the role of each parameter its equations read."""
    component: str
    level_variable: int
    flow_variable: int
    inflow_variables: tuple[int, ...]
    parameters: dict[str, str]
    @property
    def opening_area(self) -> str | None:
        """The parameter that is the opening's area [m²]."""
    @property
    def tank_area(self) -> str | None:
        """The parameter that is the tank's area [m²]."""
    @property
    def gravity(self) -> str | None:
        """The parameter that is the gravitational acceleration [m/s²]."""
    @property
    def units(self) -> dict[str, str]:
        """Units by name: each parameter with a role, and "level", "flow", "time"."""

class VariableRole:
    """One of the tank's variables: its index, its role and its unit."""
    variable: int
    role: str
    unit: str

class Declaration:
    """What a module declares, as ``vorsa inspect`` describes it."""
    qualified_name: str | None
    variable_count: int
    parameters: tuple[str, ...]
    equations: tuple[Equation, ...]
    group_slots: tuple[Callback, ...]
    assertions: tuple[Assertion, ...]
    zero_crossings: ZeroCrossings
    setup: bool
    cleanup: bool
    unread_parameters: tuple[str, ...]
    variable_roles: tuple[VariableRole, ...]
    @property
    def tank(self) -> TankRoles | None:
        """The tank's variables and the roles of its parameters; None when it is not a tank this host can run."""
    def to_dict(self) -> dict[str, Any]:
        """The description as ``vorsa inspect --json`` prints it."""

class EquationValues:
    """What one equation's callbacks wrote, by slot."""
    index: int
    range: str | None
    methods: dict[int, SlotValue]
    param_methods: dict[int, SlotValue]

class Evaluation:
    """Every callback's output at one point (floats, read-only NumPy arrays, integer lists, flags), or at each point of
    arrays of them (arrays with the points' shape in front)."""
    parameters: dict[str, float]
    variables: FloatArray
    mode: int | npt.NDArray[np.int32]
    equations: tuple[EquationValues, ...]
    group_slots: dict[int, Any]
    assertion_holds: bool | npt.NDArray[np.bool_] | None
    @property
    def assertion_failed(self) -> bool | npt.NDArray[np.bool_]:
        """True exactly when ``vorsa eval`` would exit 1 (a bool array over arrays of points)."""
    @property
    def success(self) -> bool | npt.NDArray[np.bool_]:
        """True unless the module's assertion refused the parameters."""
    @property
    def message(self) -> str:
        """The refusing assertion's message, or ""."""
    def to_dict(self) -> dict[str, Any]:
        """The evaluation as ``vorsa eval --json --bits`` prints it (one point only)."""

Variables = Sequence[Any] | Mapping[int, Any] | npt.NDArray[Any]

class BoundModule:
    """A module with its parameters bound: the setup ran once; ``eval`` calls every callback."""
    module: Module
    @property
    def parameters(self) -> dict[str, float]:
        """The parameters the module asks for, with the values bound."""
    def eval(self, variables: Variables | None = ..., mode: int | npt.NDArray[np.integer[Any]] = ...) -> Evaluation:
        """Every callback's output at one point, or at each point of NumPy arrays of variables (GIL released)."""

class Module:
    """A module loaded into this process's stand-in host (made by ``load``)."""
    @property
    def path(self) -> str:
        """The module file as given to ``load``."""
    @property
    def declaration(self) -> Declaration:
        """The typed declaration, made in a child process at load."""
    @property
    def parameter_names(self) -> list[str]:
        """The names the module's setup asks for, in order."""
    @property
    def variable_count(self) -> int:
        """How many variables the module's equations span."""
    def bind(self, params: Params | None = ..., allow_missing: bool = ...) -> BoundModule:
        """The module with these parameters bound: the setup runs once."""
    def eval(self, params: Params | None = ..., variables: Variables | None = ...,
             mode: int | npt.NDArray[np.integer[Any]] = ..., allow_missing: bool = ...) -> Evaluation:
        """Every callback's output at one point (or at each point of arrays of them), as ``vorsa eval`` computes it."""
    def assertion_holds(self, params: Params | None = ..., allow_missing: bool = ...) -> bool:
        """Whether the module's assertion check accepts these parameters."""

def load(path: str | os.PathLike[str], timeout: float | None = ..., memory_limit: int | str | None = ...) -> Module:
    """Declares the module in a child process (killed after ``timeout`` seconds, vorsa's default 10; its address
    space growing by at most ``memory_limit``, vorsa's --memory-limit), then loads it into this one."""

class Solution:
    """Equation 0 solved for the flow [m³/s] or the level [m] by Newton's method."""
    unknown: str
    variable: int
    value: float
    residual: float
    iterations: int
    converged: bool
    message: str
    known: float
    guess: float
    trace: FloatArray
    trace_residuals: FloatArray
    @property
    def success(self) -> bool:
        """True when Newton's method converged."""
    @property
    def units(self) -> dict[str, str]:
        """The unit of the unknown, of the known quantity and of the residual."""
    def to_pandas(self) -> Any:
        """The iterates as a pandas DataFrame indexed by iteration (needs pandas)."""

class Simulation:
    """A tank integrated with IDA: time [s], level [m] and flow [m³/s] per output row, how it stopped, IDA's
    statistics."""
    t: FloatArray
    level: FloatArray
    flow: FloatArray
    stop_reason: str
    end_time: float
    statistics: dict[str, int]
    output_interval: float
    component: str
    level_variable: int
    flow_variable: int
    inflow_variables: tuple[int, ...]
    coefficient: float
    root_precision: float
    message: str
    @property
    def empty_time(self) -> float | None:
        """When the tank ran empty [s] (known to about ``root_precision``), or None."""
    @property
    def success(self) -> bool:
        """True when IDA did not fail."""
    @property
    def units(self) -> dict[str, str]:
        """The unit of ``t``, ``level``, ``flow`` and ``end_time``."""
    def to_pandas(self) -> Any:
        """The rows as a pandas DataFrame indexed by time (needs pandas)."""

def solve(module: Module, params: Params | None = ..., level: float | None = ..., flow: float | None = ...,
          guess: float | None = ..., allow_missing: bool = ...) -> Solution:
    """Solves equation 0 for the flow (given the level) or the level (given the flow), as ``vorsa solve``."""

def simulate(module: Module, params: Params | None, level0: float, stop_time: float, inflows: Sequence[float] = ...,
             output_interval: float | None = ..., rtol: float | None = ...,
             output_times: Sequence[float] | FloatArray | None = ..., allow_missing: bool = ...,
             timeout: float | None = ..., contained: bool = ...) -> Simulation:
    """Integrates the tank from t = 0 until the stop time or until it runs empty, as ``vorsa simulate``."""

class SweepResult(Mapping[str, npt.NDArray[Any]]):
    """One row per simulation of a sweep, in grid order: a read-only mapping of column names to arrays."""
    names: tuple[str, ...]
    axes: Mapping[str, FloatArray]
    columns: Mapping[str, npt.NDArray[Any]]
    units: Mapping[str, str]
    success: bool
    message: str
    interrupted: bool
    def __getitem__(self, name: str) -> npt.NDArray[Any]: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    @property
    def points(self) -> int:
        """How many points the table holds."""
    @property
    def shape(self) -> tuple[int, ...]:
        """The grid's shape."""
    @property
    def complete(self) -> bool:
        """True when every point of the grid is in the table."""
    def to_dict(self) -> dict[str, npt.NDArray[Any]]:
        """The columns by name."""
    def to_pandas(self) -> Any:
        """The table as a pandas DataFrame indexed by the varied names (needs pandas)."""
    def to_xarray(self) -> Any:
        """The grid as an xarray Dataset, one dimension per varied name (needs xarray)."""

def sweep(module: Module, params: Params | None, vary: Mapping[str, Sequence[float] | FloatArray],
          level0: float | None = ..., stop_time: float | None = ..., inflows: Sequence[float] = ...,
          output_interval: float | None = ..., rtol: float | None = ...,
          executor: concurrent.futures.Executor | None = ..., threads: int | None = ..., chunk_size: int | None = ...,
          errors: str = ..., on_interrupt: str = ..., progress: Progress = ..., contained: bool = ...,
          timeout: float | None = ...) -> SweepResult:
    """One simulation per grid point, on a thread pool or on ``executor``; the table does not depend on either."""

class CheckResult:
    """One check's outcome."""
    id: str
    status: str
    reason: str
    details: tuple[str, ...]
    signal: int | None
    signal_name: str | None
    @property
    def passed(self) -> bool:
        """True when the check passed."""
    @property
    def success(self) -> bool:
        """True unless the check failed, crashed or timed out."""
    @property
    def message(self) -> str:
        """Why the check ended as it did."""

class CheckReport:
    """``vorsa check`` on one module."""
    module: str
    seed: int
    cases: int
    threads: int
    results: tuple[CheckResult, ...]
    tally: str
    @property
    def failed(self) -> tuple[CheckResult, ...]:
        """The checks that failed, crashed or timed out."""
    @property
    def ok(self) -> bool:
        """True when vorsa check would exit 0."""
    @property
    def success(self) -> bool:
        """The same as ``ok``."""
    @property
    def message(self) -> str:
        """How many checks ended how, and which failed."""
    def __getitem__(self, check_id: str) -> CheckResult: ...

def check(path: Module | str | os.PathLike[str], select: str | Sequence[str] | None = ..., seed: int | None = ...,
          exclude: str | Sequence[str] | None = ..., cases: int = ..., threads: int = ...,
          progress: Progress = ..., timeout: float | None = ...,
          memory_limit: int | str | None = ...) -> CheckReport:
    """Runs the conformance checks on a module file, each in a child process (its time and memory limited)."""

def export_fmu(module: Module | str | os.PathLike[str], output_file: str | os.PathLike[str], fmi_version: int = ...,
               params: Mapping[str, float | str] | None = ..., level0: float | str = ...,
               inflows: Sequence[float | str] = ..., timeout: float | None = ..., check: bool = ...,
               allow_missing: bool = ..., keep_unused: bool = ..., contained: bool = ...) -> list[str]:
    """Writes an FMU of the module, as ``vorsa fmu`` does."""
