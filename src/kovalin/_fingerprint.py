"""What makes two searches the same, as one SHA-256: every value that shapes
a search's results encoded exactly, so that a checkpoint resumes only the
search that wrote it.

Each value is written with a tag for its type, so that 1, 1.0, True and "1"
differ: numbers exactly (floats as hex), containers item by item (dicts and
sets sorted by their items' encodings), arrays by dtype, shape and bytes,
and callables by their qualified names and the data they carry (closure
cells, defaults, a ``functools.partial``'s arguments, an instance's
attributes). A value that cannot be encoded so raises ``Unencodable``: the
caller then says, with an explicit key, that the search is the same.
"""

from __future__ import annotations

import dataclasses
import decimal
import fractions
import functools
import hashlib
import types
from collections.abc import Callable
from typing import Any

import numpy as np


class Unencodable(Exception):
    """A value whose encoding would not tell searches apart; ``args[0]``
    says which."""


Feed = Callable[[bytes], None]


def fingerprint(parts: dict[str, Any]) -> str:
    digest = hashlib.sha256()
    for name in sorted(parts):
        digest.update(f"{name}=".encode())
        try:
            _encode(parts[name], digest.update, set(), name)
        except RecursionError:
            raise Unencodable(f"{name}: nested too deeply") from None
        digest.update(b";")
    return digest.hexdigest()


def _text(feed: Feed, tag: bytes, text: str) -> None:
    data = text.encode("utf-8", "surrogatepass")
    feed(tag + str(len(data)).encode() + b":" + data)


def _sorted(items: Any, seen: set[int], where: str) -> list[bytes]:
    encodings = []
    for item in items:
        chunks: list[bytes] = []
        _encode(item, chunks.append, seen, where)
        encodings.append(b"".join(chunks))
    return sorted(encodings)


def _name(value: Any) -> str:
    module = getattr(value, "__module__", None) or ""
    return f"{module}.{getattr(value, '__qualname__', getattr(value, '__name__', ''))}"


def _encode(value: Any, feed: Feed, seen: set[int], where: str) -> None:
    if value is None or isinstance(value, (bool, np.bool_)):
        feed(b"N" if value is None else (b"b1" if value else b"b0"))
    elif isinstance(value, int):
        feed(b"i" + str(int(value)).encode() + b";")
    elif isinstance(value, float):
        feed(b"f" + float(value).hex().encode() + b";")
    elif isinstance(value, complex):
        feed(b"c" + value.real.hex().encode() + b"," + value.imag.hex().encode() + b";")
    elif isinstance(value, str):
        _text(feed, b"s", value)
    elif isinstance(value, (bytes, bytearray, memoryview)):
        data = bytes(value)
        feed(b"y" + str(len(data)).encode() + b":" + data)
    elif isinstance(value, fractions.Fraction):
        feed(b"q" + f"{value.numerator}/{value.denominator}".encode() + b";")
    elif isinstance(value, decimal.Decimal):
        _text(feed, b"D", str(value))
    elif isinstance(value, (np.ndarray, np.generic)):
        _array(np.asarray(value), feed, seen, where)
    elif isinstance(value, type):
        _text(feed, b"T", _name(value))
    elif isinstance(value, types.ModuleType):
        _text(feed, b"m", value.__name__)
    elif id(value) in seen:
        feed(b"R")  # a reference back to a value being encoded: a cycle
    else:
        seen.add(id(value))
        try:
            _composite(value, feed, seen, where)
        finally:
            seen.discard(id(value))


def _array(array: np.ndarray[Any, Any], feed: Feed, seen: set[int], where: str) -> None:
    _text(feed, b"A", f"{array.dtype.str}{array.shape}")
    if array.dtype.hasobject:
        for item in array.ravel().tolist():
            _encode(item, feed, seen, where)
    else:
        feed(np.ascontiguousarray(array).tobytes())


def _composite(value: Any, feed: Feed, seen: set[int], where: str) -> None:
    if isinstance(value, (tuple, list)):
        feed((b"t" if isinstance(value, tuple) else b"l") + str(len(value)).encode() + b"(")
        for item in value:
            _encode(item, feed, seen, where)
        feed(b")")
    elif isinstance(value, dict):
        feed(b"d{" + b"".join(_sorted(value.items(), seen, where)) + b"}")
    elif isinstance(value, (set, frozenset)):
        feed(b"S{" + b"".join(_sorted(value, seen, where)) + b"}")
    elif isinstance(value, functools.partial):
        feed(b"P")
        for carried in (value.func, value.args, value.keywords):
            _encode(carried, feed, seen, where)
    elif isinstance(value, types.FunctionType):
        _text(feed, b"F", _name(value))
        cells = tuple(_cell(cell) for cell in value.__closure__ or ())
        for part in (value.__defaults__, value.__kwdefaults__, cells):
            _encode(part, feed, seen, where)
    elif isinstance(value, types.MethodType):
        feed(b"M")
        _encode(value.__func__, feed, seen, where)
        _encode(value.__self__, feed, seen, where)
    elif isinstance(value, (types.BuiltinFunctionType, np.ufunc)):
        _text(feed, b"B", _name(value) if not isinstance(value, np.ufunc) else f"numpy.{value.__name__}")
        owner = getattr(value, "__self__", None)
        if not isinstance(owner, types.ModuleType):
            _encode(owner, feed, seen, where)
    elif isinstance(value, np.random.Generator):
        feed(b"G")
        _encode(value.bit_generator.state, feed, seen, where)
    elif isinstance(value, np.random.SeedSequence):
        feed(b"Q")
        _encode((value.entropy, tuple(value.spawn_key), value.pool_size), feed, seen, where)
    else:
        _instance(value, feed, seen, where)


class _Empty:
    """An empty closure cell."""


def _cell(cell: Any) -> Any:
    try:
        return cell.cell_contents
    except ValueError:
        return _Empty


def _instance(value: Any, feed: Feed, seen: set[int], where: str) -> None:
    """An object of a Python class: its class and its attributes."""
    cls = type(value)
    slots = [name for klass in cls.__mro__ for name in getattr(klass, "__slots__", ())
             if isinstance(name, str) and name not in ("__dict__", "__weakref__")]
    has_dict = hasattr(value, "__dict__") and isinstance(vars(value), dict)
    if not has_dict and not slots:
        raise Unencodable(f"{where}: a {_name(cls)} object, whose state cannot be read")
    _text(feed, b"O", _name(cls))
    _encode(dict(vars(value)) if has_dict else None, feed, seen, where)
    _encode({name: getattr(value, name, _Empty) for name in slots}, feed, seen, where)


LATER_SETTINGS = frozenset({"final_samples", "scenarios"})


def of_search(fun: Any, x0: np.ndarray[Any, Any], perturbation: Any, method: str, settings: Any, step: float,
              directions: Any, args: tuple[Any, ...], rng: Any, sequence: np.random.SeedSequence,
              key: str | None) -> dict[str, str]:
    """One digest per argument that shapes a search's results, named by the
    argument, so that a checkpoint of another search is refused with what
    differs. ``max_evaluations`` is not one: a larger budget extends a run."""
    if key is not None and not isinstance(key, str):
        raise TypeError(f"checkpoint_key must be a str, not {type(key).__name__}")
    parts: dict[str, Any] = {"x0": x0, "step": step, "checkpoint_key": key, "method": method,
                             "rng": None if rng is None else (sequence.entropy, tuple(sequence.spawn_key),
                                                              sequence.pool_size)}
    # A setting added since the checkpoint format began is left out at its
    # default, so that a file of an earlier kovalin, which lacks it, resumes.
    parts.update({f"settings.{field.name}": getattr(settings, field.name) for field in dataclasses.fields(settings)
                  if field.name != "max_evaluations" and not (field.name in LATER_SETTINGS
                                                              and getattr(settings, field.name) is None)})
    # Scales as the draw uses them: 0.05 and [0.05] * d draw the same bits.
    problem = {"fun": fun, "directions": directions, "args": args,
               "perturbation": perturbation if callable(perturbation) or perturbation is None else np.broadcast_to(
                   np.asarray(perturbation, dtype=np.float64), (x0.shape[-1],))}
    digests = {}
    for name, value in {**parts, **problem}.items():
        try:
            digests[name] = fingerprint({name: value})
        except Unencodable as error:
            if key is None:
                raise ValueError(f"cannot checkpoint this search: {error}, so a checkpoint of another search "
                                 "could not be told from this one's; pass checkpoint_key, a string that names "
                                 "this search, to say that a file written with the same key is the same "
                                 "search") from None
            # With a key, what can be encoded still counts; the rest is the key's word.
            digests[name] = fingerprint({name: f"unencoded {type(value).__qualname__}"})
    return digests


def earlier(perturbation: Any) -> dict[str, str]:
    """The digests that earlier versions wrote for an argument this one
    encodes otherwise, taken as the same search: the perturbation's scales
    as given."""
    if callable(perturbation) or perturbation is None:
        return {}
    return {"perturbation": fingerprint({"perturbation": np.asarray(perturbation, dtype=np.float64)})}
