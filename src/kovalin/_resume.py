"""The direct search's states in a checkpoint, and read back, each value
checked against what a run with the call's settings and starting points can
produce: a crafted or damaged file is refused with the reason, never resumed
into a run that leaves its budget, allocates without bound or fails some
other way. The checks every method shares are here too."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable
from typing import Any

import numpy as np

from kovalin._search import BUDGET, CALLBACK, HISTORY, SUCCESS, TIME, SearchState, Settings, final_sample_count

# Each search's arrays, in this order, one after another in two entries
# (few entries keep the write cheap): its floats, then its integers. Every
# history entry holds nit rows.
FLOAT_PARTS = ("x", "x0", "last_direction", "history.x", "history.step", "history.direction",
               "history.cvar", "history.cvar_low", "history.cvar_high")
INTEGER_PARTS = ("history.n_samples", "history.accepted", "history.nfev")
ROW_HISTORY = ("x", "direction")
KEYS = {"d", "step", "n_samples", "nit", "nfev", "generator_state", "seed", "spawn_key", "stopping", "status",
        "final", "has_last_direction", "nfail", "final_failures"}


class Invalid(Exception):
    """A value no run can produce; ``args[0]`` names it."""


@dataclasses.dataclass
class Expected:
    """What one search of this call must hold: its starting point, its
    seed's entropy (None when the run drew a fresh one) and spawn key."""

    x0: np.ndarray[Any, Any]
    seed: Any
    spawn_key: tuple[int, ...]


def _integer(value: Any, name: str, low: int, high: int) -> int:
    if type(value) is not int or not low <= value <= high:
        raise Invalid(f"{name} = {value!r} is not an integer in [{low}, {high}]")
    return value


def _float(value: Any, name: str, low: float = -math.inf, high: float = math.inf) -> float:
    try:
        number = float.fromhex(value) if isinstance(value, str) else math.nan
    except (ValueError, OverflowError):
        number = math.nan
    if not (math.isfinite(number) and low <= number <= high):
        raise Invalid(f"{name} = {value!r} is not a finite number in [{low}, {high}]")
    return number


def _entropy(value: Any) -> Any:
    if type(value) is int and value >= 0:
        return value
    if isinstance(value, list) and value and all(type(v) is int and v >= 0 for v in value):
        return value
    raise Invalid(f"seed = {value!r} is not a seed's entropy")


def _generator_state(value: Any) -> dict[str, Any]:
    inner = value.get("state") if isinstance(value, dict) else None
    if not (isinstance(value, dict) and set(value) == {"bit_generator", "state", "has_uint32", "uinteger"}
            and value["bit_generator"] == "PCG64" and isinstance(inner, dict) and set(inner) == {"state", "inc"}):
        raise Invalid("generator_state is not the state of a PCG64 generator")
    _integer(inner["state"], "generator_state.state", 0, 2**128 - 1)
    if _integer(inner["inc"], "generator_state.inc", 0, 2**128 - 1) % 2 == 0:
        raise Invalid("generator_state.inc is even: no PCG64 stream has it")
    _integer(value["has_uint32"], "generator_state.has_uint32", 0, 1)
    _integer(value["uinteger"], "generator_state.uinteger", 0, 2**32 - 1)
    generator = np.random.PCG64()
    generator.state = value  # type: ignore[assignment]
    return dict(generator.state)


class _Parts:
    """Consecutive slices of one array, every one of them taken."""

    def __init__(self, array: np.ndarray[Any, Any], name: str) -> None:
        self.array, self.at, self.name = array, 0, name

    def take(self, size: int) -> np.ndarray[Any, Any]:
        if self.at + size > self.array.size:
            raise Invalid(f"the {self.name} entry is shorter than the states say")
        part = self.array[self.at:self.at + size]
        self.at += size
        return part

    def finish(self) -> None:
        if self.at != self.array.size:
            raise Invalid(f"the {self.name} entry is longer than the states say")


def states(numbers: Any, floats: np.ndarray[Any, Any], integers: np.ndarray[Any, Any], settings: Settings,
           expected: list[Expected]) -> list[SearchState]:
    return read_states(numbers, floats, integers, settings, expected, _state)


def read_states(numbers: Any, floats: np.ndarray[Any, Any], integers: np.ndarray[Any, Any], settings: Any,
                expected: list[Expected], read: Callable[..., Any]) -> list[Any]:
    """Every search's state by ``read(entry, float_parts, integer_parts,
    settings, expected, index)``, the entries used up exactly."""
    if not isinstance(numbers, list) or len(numbers) != len(expected):
        raise Invalid(f"it holds {len(numbers) if isinstance(numbers, list) else 'no list of'} searches, "
                      f"this call has {len(expected)}")
    float_parts, integer_parts = _Parts(floats, "floats"), _Parts(integers, "integers")
    result = [read(entry, float_parts, integer_parts, settings, want, i)
              for i, (entry, want) in enumerate(zip(numbers, expected))]
    float_parts.finish()
    integer_parts.finish()
    if expected[0].seed is None and len({repr(st.seed) for st in result}) != 1:
        raise Invalid("the restarts' seeds differ, though they come from one sequence")
    return result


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
        final = tuple(_float(v, "final") for v in entry["final"])
    elif entry["final"] is not None:
        raise Invalid("a running search holds a final test")
    if entry["spawn_key"] != list(want.spawn_key):
        raise Invalid(f"spawn_key = {entry['spawn_key']!r}, where this call's search {index} has "
                      f"{list(want.spawn_key)}")
    seed = _entropy(entry["seed"])
    if want.seed is not None and seed != want.seed:
        raise Invalid(f"seed = {seed!r} is not this call's")
    return Common(status, entry["stopping"], final, seed, _generator_state(entry["generator_state"]))


def failures(entry: Any, nfev: int, closing: bool, s: Any) -> tuple[int, int]:
    """The values counted as failure_value, all of them and those of the
    evaluations that close the search (the final test): none without a
    failure_value, none before the search began to close."""
    most = nfev if s.failure_value is not None else 0
    nfail = _integer(entry["nfail"], "nfail", 0, most)
    final = _integer(entry["final_failures"], "final_failures", 0, nfail if closing else 0)
    return nfail, final


def _inside(x: np.ndarray[Any, Any], settings: Any) -> bool:
    if not np.isfinite(x).all():
        return False
    return settings.lower is None or bool(((settings.lower <= x) & (x <= settings.upper)).all())


def _state(entry: Any, float_parts: _Parts, integer_parts: _Parts, s: Settings, want: Expected,
           index: int) -> SearchState:
    shared = common(entry, KEYS, want, index, (SUCCESS, BUDGET, TIME, CALLBACK))
    status, final, seed, generator_state = shared.status, shared.final, shared.seed, shared.generator_state
    _integer(entry["d"], "d", s.d, s.d)
    # Every step evaluates the incumbent and a candidate n_samples times at least.
    nit = _integer(entry["nit"], "nit", 0, s.max_evaluations // (2 * s.n_samples))
    nfev = _integer(entry["nfev"], "nfev", 0, s.max_evaluations)
    nfail, final_failures = failures(entry, nfev, status is not None, s)
    n_samples = _integer(entry["n_samples"], "n_samples", s.n_samples, s.max_samples)
    step = _float(entry["step"], "step", 0.0, s.max_step)
    if type(entry["has_last_direction"]) is not bool:
        raise Invalid("has_last_direction is not a bool")

    rows = {"x": 1, "x0": 1, "last_direction": 1, "history.x": nit, "history.direction": nit}
    parts = {name: float_parts.take(rows.get(name, nit) * (s.d if name in rows else 1)) for name in FLOAT_PARTS}
    parts.update({name: integer_parts.take(nit) for name in INTEGER_PARTS})
    x, x0 = parts["x"].copy(), parts["x0"].copy()
    if x0.tobytes() != np.ascontiguousarray(want.x0, dtype=np.float64).tobytes():
        raise Invalid(f"search {index}'s starting point is not this call's")
    if not _inside(x, s) or not _inside(parts["history.x"].reshape(nit, s.d).ravel(), s):
        raise Invalid("a point is not finite or lies outside the bounds")
    last = parts["last_direction"]
    if not np.isfinite(last).all():
        raise Invalid("the last direction is not finite")
    _history(parts, nit, nfev, n_samples, status, s)
    history: dict[str, list[Any]] = {}
    for name in HISTORY:
        values = parts[f"history.{name}"]
        history[name] = [row.copy() for row in values.reshape(nit, s.d)] if name in ROW_HISTORY else values.tolist()
    return SearchState(
        x=x, x0=x0, step=step, n_samples=n_samples, last_direction=last.copy() if entry["has_last_direction"] else None,
        nit=nit, nfev=nfev, generator_state=generator_state, seed=seed, spawn_key=tuple(want.spawn_key),
        history=history, stopping=entry["stopping"], status=status, final=final,  # type: ignore[arg-type]
        nfail=nfail, final_failures=final_failures)


def _history(parts: dict[str, np.ndarray[Any, Any]], nit: int, nfev: int, n_samples: int, status: int | None,
             s: Settings) -> None:
    counts, accepted, spent = parts["history.n_samples"], parts["history.accepted"], parts["history.nfev"]
    if ((counts < s.n_samples) | (counts > s.max_samples)).any():
        raise Invalid("a step's sample count is outside [n_samples, max_samples]")
    if ((accepted < -1) | (accepted >= s.most_candidates())).any():
        raise Invalid("a step accepted a candidate it cannot have had")
    evaluations(spent, nit, nfev, n_samples, status, s, "step")
    for name in ("history.step", "history.cvar", "history.cvar_low", "history.cvar_high"):
        if not np.isfinite(parts[name]).all():
            raise Invalid(f"{name} holds values that are not finite")
    directions = parts["history.direction"].reshape(nit, s.d)
    taken = accepted >= 0
    if not np.isfinite(directions[taken]).all() or not np.isnan(directions[~taken]).all():
        raise Invalid("the accepted directions do not match the steps' decisions")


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
    if status is None and nfev + 2 * final_sample_count(n_samples, s.alpha) > s.max_evaluations:
        raise Invalid(f"nfev = {nfev} leaves no room for the final test")


def _hex(value: float | None) -> str | None:
    return None if value is None else float(value).hex()


def entries(st: SearchState) -> tuple[dict[str, Any], list[np.ndarray[Any, Any]], list[np.ndarray[Any, Any]]]:
    d = st.x.size
    numbers = {
        "d": d, "step": _hex(st.step), "n_samples": st.n_samples, "nit": st.nit, "nfev": st.nfev,
        "generator_state": st.generator_state, "seed": st.seed, "spawn_key": list(st.spawn_key),
        "stopping": st.stopping, "status": st.status,
        "final": None if st.final is None else [_hex(v) for v in st.final],
        "has_last_direction": st.last_direction is not None, "nfail": st.nfail, "final_failures": st.final_failures,
    }
    parts: dict[str, Any] = {"x": st.x, "x0": st.x0,
                             "last_direction": st.last_direction if st.last_direction is not None else np.zeros(d)}
    for name in HISTORY:
        parts[f"history.{name}"] = st.history[name]
    floats = [np.asarray(parts[name], dtype=np.float64).reshape(-1) for name in FLOAT_PARTS]
    integers = [np.asarray(parts[name], dtype=np.int64).reshape(-1) for name in INTEGER_PARTS]
    return numbers, floats, integers
