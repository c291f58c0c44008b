"""The checks of a checkpoint's values that every method shares: a file read
back is untrusted, and each value is held to what a run with the call's
settings and starting points can produce, so that a crafted or damaged
file is refused with the reason, never resumed into a run that leaves its
budget, allocates without bound or fails some other way."""

from __future__ import annotations

import dataclasses
import math
from typing import Any

import numpy as np

from kovalin._samples import final_size
from kovalin._status import CALLBACK


class Invalid(Exception):
    """A value no run can produce; ``args[0]`` names it."""


@dataclasses.dataclass
class Expected:
    """What one search of this call must hold: its starting point, its
    seed's entropy (None when the run drew a fresh one) and spawn key."""

    x0: np.ndarray[Any, Any]
    seed: Any
    spawn_key: tuple[int, ...]


def integer(value: Any, name: str, low: int, high: int) -> int:
    if type(value) is not int or not low <= value <= high:
        raise Invalid(f"{name} = {value!r} is not an integer in [{low}, {high}]")
    return value


def real(value: Any, name: str, low: float = -math.inf, high: float = math.inf) -> float:
    try:
        number = float.fromhex(value) if isinstance(value, str) else math.nan
    except (ValueError, OverflowError):
        number = math.nan
    if not (math.isfinite(number) and low <= number <= high):
        raise Invalid(f"{name} = {value!r} is not a finite number in [{low}, {high}]")
    return number


def entropy(value: Any) -> Any:
    if type(value) is int and value >= 0:
        return value
    if isinstance(value, list) and value and all(type(v) is int and v >= 0 for v in value):
        return value
    raise Invalid(f"seed = {value!r} is not a seed's entropy")


def generator_state(value: Any) -> dict[str, Any]:
    inner = value.get("state") if isinstance(value, dict) else None
    if not (isinstance(value, dict) and set(value) == {"bit_generator", "state", "has_uint32", "uinteger"}
            and value["bit_generator"] == "PCG64" and isinstance(inner, dict) and set(inner) == {"state", "inc"}):
        raise Invalid("generator_state is not the state of a PCG64 generator")
    integer(inner["state"], "generator_state.state", 0, 2**128 - 1)
    if integer(inner["inc"], "generator_state.inc", 0, 2**128 - 1) % 2 == 0:
        raise Invalid("generator_state.inc is even: no PCG64 stream has it")
    integer(value["has_uint32"], "generator_state.has_uint32", 0, 1)
    integer(value["uinteger"], "generator_state.uinteger", 0, 2**32 - 1)
    generator = np.random.PCG64()
    generator.state = value  # type: ignore[assignment]
    return dict(generator.state)


@dataclasses.dataclass
class Common:
    """What every method's state holds beside its own numbers, checked."""

    status: int | None
    stopping: int | None
    final: tuple[float, ...] | None
    seed: Any
    generator_state: dict[str, Any]


def common(entry: Any, keys: set[str], want: Expected, index: int, statuses: tuple[int, ...],
           stoppings: tuple[int, ...] = (CALLBACK,)) -> Common:
    """The stop, the final test, the seed and the generator of a state's
    entry, which must have exactly ``keys``."""
    if not isinstance(entry, dict) or set(entry) != keys:
        raise Invalid(f"search {index} has not the fields of a search's state")
    if entry["stopping"] not in (None, *stoppings) or entry["status"] not in (None, *statuses):
        raise Invalid(f"stopping = {entry['stopping']!r} or status = {entry['status']!r} is no stop of a search")
    status = entry["status"]
    final = None
    if status is not None:
        if not isinstance(entry["final"], list) or len(entry["final"]) != 5:
            raise Invalid("a finished search holds no final test")
        final = tuple(real(v, "final") for v in entry["final"])
    elif entry["final"] is not None:
        raise Invalid("a running search holds a final test")
    if entry["spawn_key"] != list(want.spawn_key):
        raise Invalid(f"spawn_key = {entry['spawn_key']!r}, where this call's search {index} has "
                      f"{list(want.spawn_key)}")
    seed = entropy(entry["seed"])
    if want.seed is not None and seed != want.seed:
        raise Invalid(f"seed = {seed!r} is not this call's")
    return Common(status, entry["stopping"], final, seed, generator_state(entry["generator_state"]))


def failures(entry: Any, nfev: int, closing: bool, s: Any) -> tuple[int, int]:
    """The values counted as failure_value, all of them and those of the
    evaluations that close the search (the final test): none without a
    failure_value, none before the search began to close."""
    most = nfev if s.failure_value is not None else 0
    nfail = integer(entry["nfail"], "nfail", 0, most)
    final = integer(entry["final_failures"], "final_failures", 0, nfail if closing else 0)
    return nfail, final


def inside(x: np.ndarray[Any, Any], settings: Any) -> bool:
    """Whether every point is finite and in the box."""
    if not np.isfinite(x).all():
        return False
    return settings.lower is None or bool(((settings.lower <= x) & (x <= settings.upper)).all())


def starting_point(x0: np.ndarray[Any, Any], want: Expected, index: int) -> None:
    if x0.tobytes() != np.ascontiguousarray(want.x0, dtype=np.float64).tobytes():
        raise Invalid(f"search {index}'s starting point is not this call's")


def evaluations(spent: np.ndarray[Any, Any], nit: int, nfev: int, n_samples: int, status: int | None, s: Any,
                unit: str) -> None:
    """The evaluations after each of the nit steps (or generations) grow,
    nfev follows them (and exceeds the last once the final test has run),
    and a running search leaves room for its final test."""
    if nit and ((np.diff(spent) <= 0).any() or spent[0] <= 0):
        raise Invalid(f"the evaluations do not grow {unit} by {unit}")
    last = int(spent[-1]) if nit else 0
    if (nfev != last) if status is None else (nfev <= last):
        raise Invalid(f"nfev = {nfev} does not follow the {unit}s' evaluations ({last})")
    if status is None and nfev + 2 * final_size(s, n_samples) > s.max_evaluations:
        raise Invalid(f"nfev = {nfev} leaves no room for the final test")
