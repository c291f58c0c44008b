"""A search's checkpoint: its whole state after a completed step, on disk.

The file is an uncompressed npz archive read with ``allow_pickle=False``, so
reading it runs no code: a ``header`` entry (JSON: the format's name and
version, the search's fingerprint and a SHA-256 of every other entry), a
``state`` entry (JSON: each search's numbers, floats as exact hex strings,
and its generator's state), and ``floats`` and ``integers``, every array
of every search one after another. It is written to a temporary file beside it, flushed to the disk and renamed
over the old one, so a kill at any moment leaves either the old checkpoint
or the new one, whole.
"""

from __future__ import annotations

import hashlib
import io
import json
import os
import zipfile
from pathlib import Path
from typing import Any

import numpy as np

from kovalin._search import HISTORY, SearchState

FORMAT, VERSION = "kovalin.minimize checkpoint", 1
ROW_HISTORY = ("x", "direction")


def _json_entry(document: Any) -> np.ndarray[Any, Any]:
    return np.frombuffer(json.dumps(document, sort_keys=True).encode(), dtype=np.uint8)


def _digest(arrays: dict[str, np.ndarray[Any, Any]]) -> str:
    digest = hashlib.sha256()
    for name in sorted(arrays):
        array = np.ascontiguousarray(arrays[name])
        digest.update(f"{name}:{array.dtype.str}:{array.shape};".encode())
        digest.update(array.tobytes())
    return digest.hexdigest()


def _hex(value: float | None) -> str | None:
    return None if value is None else float(value).hex()


# Each search's arrays, in this order, one after another in two entries
# (few entries keep the write cheap): its floats, then its integers. Every
# history entry holds nit rows.
FLOAT_PARTS = ("x", "x0", "last_direction", "history.x", "history.step", "history.direction",
               "history.cvar", "history.cvar_low", "history.cvar_high")
INTEGER_PARTS = ("history.n_samples", "history.accepted", "history.nfev")


def _part_sizes(d: int, nit: int) -> dict[str, int]:
    rows = {"x": 1, "x0": 1, "last_direction": 1, "history.x": nit, "history.direction": nit}
    return {name: rows[name] * d if name in rows else nit for name in FLOAT_PARTS + INTEGER_PARTS}


def _state_entries(st: SearchState) -> tuple[dict[str, Any], list[np.ndarray[Any, Any]], list[np.ndarray[Any, Any]]]:
    d = st.x.size
    numbers = {
        "d": d, "step": _hex(st.step), "n_samples": st.n_samples, "nit": st.nit, "nfev": st.nfev,
        "generator_state": st.generator_state, "seed": st.seed, "spawn_key": list(st.spawn_key),
        "stopping": st.stopping, "status": st.status,
        "final": None if st.final is None else [_hex(v) for v in st.final],
        "has_last_direction": st.last_direction is not None,
    }
    parts: dict[str, Any] = {"x": st.x, "x0": st.x0,
                             "last_direction": st.last_direction if st.last_direction is not None else np.zeros(d)}
    for name in HISTORY:
        parts[f"history.{name}"] = st.history[name]
    floats = [np.asarray(parts[name], dtype=np.float64).reshape(-1) for name in FLOAT_PARTS]
    integers = [np.asarray(parts[name], dtype=np.int64).reshape(-1) for name in INTEGER_PARTS]
    return numbers, floats, integers


def save(path: Path, fingerprint: str, states: list[SearchState]) -> None:
    """Writes the states atomically: the old file stays until the new one
    is whole on the disk."""
    numbers, floats, integers = [], [], []
    for st in states:
        entry, state_floats, state_integers = _state_entries(st)
        numbers.append(entry)
        floats += state_floats
        integers += state_integers
    arrays = {"state": _json_entry(numbers), "floats": np.concatenate(floats),
              "integers": np.concatenate(integers)}
    header = {"format": FORMAT, "version": VERSION, "fingerprint": fingerprint, "sha256": _digest(arrays)}
    archive = io.BytesIO()
    entries: dict[str, Any] = {"header": _json_entry(header), **arrays}
    np.savez(archive, **entries)
    temporary = path.with_name(path.name + ".tmp")
    with open(temporary, "wb") as file:
        file.write(archive.getbuffer())
        file.flush()
        os.fsync(file.fileno())
    os.replace(temporary, path)
    directory = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(directory)  # the rename itself, on the disk
    finally:
        os.close(directory)


def _float(text: str) -> float:
    return float.fromhex(text)


def load(path: Path, fingerprint: str) -> list[SearchState]:
    """The states in the checkpoint at ``path``, which must be whole, of
    this format and written by a search with this fingerprint."""
    try:
        with np.load(path, allow_pickle=False) as archive:
            arrays = {name: archive[name] for name in archive.files}
    except (OSError, ValueError, EOFError, zipfile.BadZipFile) as error:
        raise ValueError(f"checkpoint {str(path)!r} is damaged or not a checkpoint of kovalin.minimize: "
                         f"{error}") from None
    try:
        header = json.loads(arrays.pop("header").tobytes())
        known = header["format"] == FORMAT
    except (KeyError, ValueError, TypeError, AttributeError):
        known = False
    if not known:
        raise ValueError(f"checkpoint {str(path)!r} is not a checkpoint of kovalin.minimize")
    if header.get("version") != VERSION:
        raise ValueError(f"checkpoint {str(path)!r} has format version {header.get('version')!r}; "
                         f"this kovalin reads version {VERSION}")
    if header.get("sha256") != _digest(arrays):
        raise ValueError(f"checkpoint {str(path)!r} is damaged: its contents do not match their hash")
    if header.get("fingerprint") != fingerprint:
        raise ValueError(f"checkpoint {str(path)!r} was written by a different search: its arguments (the "
                         "problem, the starting points, the settings or rng) differ from this call's; "
                         "remove the file or pass another path to start afresh")
    try:
        numbers = json.loads(arrays["state"].tobytes())
        floats, integers = Parts(arrays["floats"]), Parts(arrays["integers"])
        return [_state(entry, floats, integers) for entry in numbers]
    except (KeyError, ValueError, TypeError) as error:
        raise ValueError(f"checkpoint {str(path)!r} is damaged: {error}") from None


class Parts:
    """Consecutive slices of one array."""

    def __init__(self, array: np.ndarray[Any, Any]) -> None:
        self.array, self.at = array, 0

    def take(self, size: int) -> np.ndarray[Any, Any]:
        if self.at + size > self.array.size:
            raise ValueError("an array entry is shorter than its state says")
        part = self.array[self.at:self.at + size]
        self.at += size
        return part


def _state(entry: dict[str, Any], floats: Parts, integers: Parts) -> SearchState:
    d, nit = entry["d"], entry["nit"]
    sizes = _part_sizes(d, nit)
    parts = {name: floats.take(sizes[name]) for name in FLOAT_PARTS}
    parts.update({name: integers.take(sizes[name]) for name in INTEGER_PARTS})
    history: dict[str, list[Any]] = {}
    for name in HISTORY:
        values = parts[f"history.{name}"]
        history[name] = [row.copy() for row in values.reshape(nit, d)] if name in ROW_HISTORY else values.tolist()
    return SearchState(
        x=parts["x"].copy(), x0=parts["x0"].copy(), step=_float(entry["step"]), n_samples=entry["n_samples"],
        last_direction=parts["last_direction"].copy() if entry["has_last_direction"] else None,
        nit=nit, nfev=entry["nfev"], generator_state=entry["generator_state"], seed=entry["seed"],
        spawn_key=tuple(entry["spawn_key"]), history=history, stopping=entry["stopping"], status=entry["status"],
        final=None if entry["final"] is None else tuple(_float(v) for v in entry["final"]))  # type: ignore[arg-type]


def fingerprint(parts: dict[str, Any]) -> str:
    """A hash of what shapes a search's results: numbers by value, arrays
    by dtype, shape and bytes, callables by their qualified names."""
    digest = hashlib.sha256()
    for name in sorted(parts):
        digest.update(f"{name}=".encode())
        _feed(digest, parts[name])
        digest.update(b";")
    return digest.hexdigest()


def _feed(digest: Any, value: Any) -> None:
    if value is None or isinstance(value, (bool, int, str)):
        digest.update(repr(value).encode())
    elif isinstance(value, float):
        digest.update(value.hex().encode())
    elif isinstance(value, np.ndarray):
        array = np.ascontiguousarray(value)
        digest.update(f"array:{array.dtype.str}:{array.shape}:".encode())
        digest.update(array.tobytes())
    elif isinstance(value, (tuple, list)):
        digest.update(b"(")
        for item in value:
            _feed(digest, item)
            digest.update(b",")
        digest.update(b")")
    elif isinstance(value, (np.generic,)):
        _feed(digest, np.asarray(value))
    elif callable(value):
        name = f"{getattr(value, '__module__', '')}.{getattr(value, '__qualname__', type(value).__qualname__)}"
        digest.update(f"callable:{name}".encode())
    else:
        digest.update(f"object:{type(value).__module__}.{type(value).__qualname__}".encode())
