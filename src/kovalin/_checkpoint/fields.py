"""A state's fields as a checkpoint's entries and back, from the fields'
declarations (kovalin._state): the numbers of its JSON entry, then its
arrays one after another in the floats and integers entries (few entries
keep the write cheap), in the order the fields are declared. The codecs of
the methods check the values; this module moves them."""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable
from typing import Any, TypeVar

import numpy as np

from kovalin._checkpoint.checks import Expected, Invalid
from kovalin._state import FLOATS, HISTORY, NUMBER, State, columns_of

S = TypeVar("S", bound=State)
Entries = tuple[dict[str, Any], list[np.ndarray[Any, Any]], list[np.ndarray[Any, Any]]]


def _declared(state_type: type[State], entry: str) -> list[dataclasses.Field[Any]]:
    return [f for f in dataclasses.fields(state_type) if f.metadata.get("entry") == entry]


def keys(state_type: type[State]) -> set[str]:
    """The JSON entry's keys: ``d``, every number, and the flags and counts
    of the arrays that have them."""
    names = {"d"} | {f.name for f in _declared(state_type, NUMBER)}
    for f in _declared(state_type, FLOATS):
        names |= {f.metadata[extra] for extra in ("flag", "count") if f.metadata[extra] is not None}
    return names


def _encoded(value: Any, encoding: str) -> Any:
    if encoding == "hex":
        return None if value is None else float(value).hex()
    if encoding == "hexes":
        return None if value is None else [float(v).hex() for v in value]
    if encoding == "key":
        return list(value)
    return value


def entries(st: State) -> Entries:
    """A state's numbers (JSON), its floats and its integers."""
    d = st.x.size
    numbers: dict[str, Any] = {"d": d}
    floats: list[np.ndarray[Any, Any]] = []
    integers: list[np.ndarray[Any, Any]] = []
    for f in dataclasses.fields(st):
        value, meta = getattr(st, f.name), f.metadata
        if meta["entry"] == NUMBER:
            numbers[f.name] = _encoded(value, meta["encoding"])
        elif meta["entry"] == FLOATS:
            if meta["flag"] is not None:
                numbers[meta["flag"]] = value is not None
                value = np.zeros(d) if value is None else value
            if meta["count"] is not None:
                numbers[meta["count"]] = len(value)
            floats.append(np.asarray(value, dtype=np.float64).reshape(-1))
        else:
            for name, shape in meta["columns"].items():
                kind = (integers, np.int64) if shape[0] == "int" else (floats, np.float64)
                kind[0].append(np.asarray(value[name], dtype=kind[1]).reshape(-1))
    return numbers, floats, integers


def most_values(state_type: type[State], sizes: dict[str, int]) -> tuple[int, int]:
    """The most floats and integers a state's arrays hold, at the largest
    ``sizes`` (``d``, ``nit``, ``restarts``) a run can reach."""
    floats = integers = 0
    for f in dataclasses.fields(state_type):
        meta = f.metadata
        shapes = [meta["shape"]] if meta["entry"] == FLOATS else (
            list(meta["columns"].values()) if meta["entry"] == HISTORY else [])
        for shape in shapes:
            count = math.prod(sizes[token] for token in shape if token != "int")
            if shape[0] == "int":
                integers += count
            else:
                floats += count
    return floats, integers


class Parts:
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


def take(state_type: type[State], floats: Parts, integers: Parts, sizes: dict[str, int]) -> dict[str, Any]:
    """Every array of a state, in declared order, shaped by ``sizes`` (``d``,
    ``nit``, ``restarts``): the fields by name, the history's columns as
    ``history.<column>``, each a private copy."""
    def size(shape: tuple[str, ...]) -> int:
        return math.prod(sizes[token] for token in shape if token != "int")

    parts: dict[str, Any] = {}
    for f in dataclasses.fields(state_type):
        meta = f.metadata
        if meta["entry"] == FLOATS:
            shape = tuple(sizes[token] for token in meta["shape"])
            parts[f.name] = floats.take(size(meta["shape"])).reshape(shape).copy()
        elif meta["entry"] == HISTORY:
            for name, column in meta["columns"].items():
                source = integers if column[0] == "int" else floats
                parts[f"history.{name}"] = source.take(size(column)).copy()
    return parts


def history(state_type: type[State], parts: dict[str, Any], nit: int, d: int) -> dict[str, list[Any]]:
    """The history's lists from its columns' runs: rows of d for a column
    of points, plain values for the rest."""
    result: dict[str, list[Any]] = {}
    for name, shape in columns_of(state_type).items():
        values = parts[f"history.{name}"]
        result[name] = [row.copy() for row in values.reshape(nit, d)] if shape[-1] == "d" else values.tolist()
    return result


def build(state_type: type[S], values: dict[str, Any]) -> S:
    """The state from its checked values, which must name every field."""
    names = {f.name for f in dataclasses.fields(state_type)}
    assert set(values) == names, f"a codec of {state_type.__name__} leaves out {names - set(values)}"
    return state_type(**values)


def read_states(numbers: Any, floats: np.ndarray[Any, Any], integers: np.ndarray[Any, Any], settings: Any,
                expected: list[Expected], read: Callable[..., Any]) -> list[Any]:
    """Every search's state by ``read(entry, float_parts, integer_parts,
    settings, expected, index)``, the entries used up exactly."""
    if not isinstance(numbers, list) or len(numbers) != len(expected):
        raise Invalid(f"it holds {len(numbers) if isinstance(numbers, list) else 'no list of'} searches, "
                      f"this call has {len(expected)}")
    float_parts, integer_parts = Parts(floats, "floats"), Parts(integers, "integers")
    result = [read(entry, float_parts, integer_parts, settings, want, i)
              for i, (entry, want) in enumerate(zip(numbers, expected))]
    float_parts.finish()
    integer_parts.finish()
    if expected[0].seed is None and len({repr(st.seed) for st in result}) != 1:
        raise Invalid("the restarts' seeds differ, though they come from one sequence")
    return result
