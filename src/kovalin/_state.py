"""The plain-data state every search method keeps between its steps, and
the declaration of each field's place in a checkpoint.

Each field says, in its metadata, which entry of the checkpoint holds it:
a JSON number of the state's entry (with its encoding), a run of the floats
or integers entry (with its shape in terms of the state's sizes ``d``,
``nit`` and ``restarts``), or the history's columns. The checkpoint's codecs
(_checkpoint/) write and read every declared field from this, so that none
can be forgotten; a method's state subclasses ``State`` with its own.
"""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import numpy.typing as npt

Float64Array = npt.NDArray[np.float64]

# Where a field lives: a number of the JSON entry, or a run of an array entry.
NUMBER, FLOATS, INTEGERS, HISTORY = "number", "floats", "integers", "history"


def number(encoding: str = "int", **default: Any) -> Any:
    """A JSON number: "int" as it is, "hex" a float (or None) as exact hex,
    "hexes" a tuple of them, "json" any JSON value, "key" a tuple as a list."""
    return dataclasses.field(metadata={"entry": NUMBER, "encoding": encoding}, **default)


def floats(*shape: str, flag: str | None = None, count: str | None = None, **default: Any) -> Any:
    """A run of the floats entry, ``shape`` in the state's sizes. ``flag``
    names a bool number saying whether an optional array is there (zeros
    stand in for it); ``count`` names the number that counts a list of
    rows (the size ``restarts``)."""
    return dataclasses.field(metadata={"entry": FLOATS, "shape": shape, "flag": flag, "count": count}, **default)


def history_field(columns: dict[str, tuple[str, ...]]) -> Any:
    """The history: one list per column, each a run of the floats entry
    (shape ("nit",) or ("nit", "d")) or of the integers entry (a shape
    starting with "int")."""
    return dataclasses.field(metadata={"entry": HISTORY, "columns": columns})


def columns_of(state_type: type[State]) -> dict[str, tuple[str, ...]]:
    """The history's columns of a state type, in order."""
    field = next(f for f in dataclasses.fields(state_type) if f.name == "history")
    columns: dict[str, tuple[str, ...]] = field.metadata["columns"]
    return columns


@dataclasses.dataclass(kw_only=True)
class SearchSettings:
    """What shapes every method's results, checked once; a method's settings
    add their own."""

    d: int
    alpha: float
    eta: float
    n_samples: int
    max_samples: int
    sample_growth: float
    step_tolerance: float
    lower: Float64Array | None
    upper: Float64Array | None
    boundary: str | None
    max_evaluations: int
    sample_seeds: bool
    failure_value: float | None = None
    relative: bool = False
    # The final test's samples, if the caller chose them.
    final_samples: int | None = None
    # The scenarios fun is evaluated under (kovalin._scenarios), if any.
    scenarios: Any = None


@dataclasses.dataclass(kw_only=True)
class State:
    """What every search's state holds: its point and start, its counts, its
    generator's position and seed, and its end. ``stopping`` is the status a
    search will end with at its next turn (the callback asked it to stop);
    ``status`` and ``final`` are set once it has ended: the final test's
    estimate, its limits, the improvement over x0 and its lower limit."""

    x: Float64Array = floats("d")
    x0: Float64Array = floats("d")
    nit: int = number()
    nfev: int = number()
    generator_state: dict[str, Any] = number("json")
    seed: Any = number("json")
    spawn_key: tuple[int, ...] = number("key")
    stopping: int | None = number(default=None)
    status: int | None = number(default=None)
    final: tuple[float, float, float, float, float] | None = number("hexes", default=None)
    nfail: int = number(default=0)
    final_failures: int = number(default=0)

    @classmethod
    def fresh_history(cls) -> dict[str, list[Any]]:
        return {name: [] for name in columns_of(cls)}


@dataclasses.dataclass
class Choice:
    """Which restart was chosen, the risks the choice saw, and the report
    on the chosen one: its risk with limits, its improvement over its start
    with the lower limit; the evaluations both took and their failures."""

    best: int
    risks: tuple[float, ...]
    fun: float
    fun_limits: tuple[float, float]
    improvement: float
    improvement_lci: float
    nfev: int
    nfail: int
