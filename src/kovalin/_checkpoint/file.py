"""A search's checkpoint: its whole state after a completed step, on disk.

The file is an uncompressed zip of four ``.npy`` entries, read without
pickle, so reading it runs no code: ``header`` (JSON: the format's name and
version, the search's fingerprint and a SHA-256 of the other entries),
``state`` (JSON: each search's numbers, floats as exact hex strings, and its
generator's state), and ``floats`` and ``integers``, every array of every
search one after another. It is written to a fresh temporary file beside
it, flushed to the disk and renamed over the old one, so a kill at any
moment leaves either the old checkpoint or the new one, whole; a lock file
beside it keeps a second run off the same path.

A file read back is untrusted: only those four entries are read, stored and
no larger than the file itself, and every value is checked against what a
run with these settings can produce (the method's codec). The hash finds damage,
not forgery: a checkpoint is not a security boundary, but no file makes a
resumed search run past its budget, allocate without bound or fail with
anything but a ``ValueError``.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import glob
import hashlib
import io
import json
import os
import stat
import tempfile
import zipfile
from collections.abc import Callable
from pathlib import Path
from typing import Any, Protocol

import numpy as np

from kovalin._checkpoint.checks import Expected, Invalid

FORMAT, VERSION = "kovalin.minimize checkpoint", 3
ENTRIES = ("header", "state", "floats", "integers")
# The JSON entries of a real run are a few KiB a search.
HEADER_BYTES, STATE_BYTES_PER_SEARCH, CHOICE_BYTES_PER_SEARCH = 1 << 13, 1 << 14, 64
# The four entries' zip records and .npy headers: a few hundred bytes each.
ZIP_OVERHEAD = 1 << 12
# The arguments a settings field comes from, for the message that names
# what differs from a checkpoint's search.
ARGUMENT_OF = {"d": "x0", "lower": "bounds", "upper": "bounds", "max_step": "step", "n_directions": "directions"}


def most_bytes(values: tuple[int, int], searches: int) -> int:
    """The largest file of ``searches`` states of at most ``values`` floats
    and integers: their arrays, the JSON entries' limits, and the zip's and
    the .npy headers' own bytes."""
    floats, integers = values
    return (8 * (floats + integers) * searches + HEADER_BYTES + (CHOICE_BYTES_PER_SEARCH + STATE_BYTES_PER_SEARCH)
            * searches + ZIP_OVERHEAD)


def _json_entry(document: Any) -> np.ndarray[Any, Any]:
    return np.frombuffer(json.dumps(document, sort_keys=True).encode(), dtype=np.uint8)


def digest(arrays: dict[str, np.ndarray[Any, Any]]) -> str:
    hashed = hashlib.sha256()
    for name in sorted(arrays):
        array = np.ascontiguousarray(arrays[name])
        hashed.update(f"{name}:{array.dtype.str}:{array.shape};".encode())
        hashed.update(array.tobytes())
    return hashed.hexdigest()


class Codec(Protocol):
    """A method's states as the file's entries and back (direct.py for the
    direct search, population.py for the population)."""

    def entries(self, st: Any) -> tuple[dict[str, Any], list[np.ndarray[Any, Any]], list[np.ndarray[Any, Any]]]:
        """A state's numbers (JSON), its floats and its integers."""

    def most_values(self, settings: Any) -> tuple[int, int]:
        """The most floats and integers one state holds under ``settings``."""

    def states(self, numbers: Any, floats: np.ndarray[Any, Any], integers: np.ndarray[Any, Any], settings: Any,
               expected: list[Expected]) -> list[Any]:
        """The states read back, each value checked; ``Invalid``
        names the first that no run can produce."""


class Writer:
    """The one run that writes to ``path``: it holds an exclusive lock on
    ``path.lock`` from creation to ``close()``, and writes each checkpoint
    through a temporary file of its own."""

    def __init__(self, path: Path, codec: Codec) -> None:
        self.path, self.lock_path, self.codec = path, path.with_name(path.name + ".lock"), codec
        if not path.parent.is_dir():
            raise ValueError(f"checkpoint {str(path)!r}: the directory {str(path.parent)!r} does not exist")
        while True:
            descriptor = os.open(self.lock_path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                os.close(descriptor)
                raise ValueError(f"checkpoint {str(path)!r} is in use by another running search "
                                 f"(it holds {str(self.lock_path)!r})") from None
            # The lock file may have been removed by the run that held it
            # before this one: then the lock is on a file nobody else sees.
            try:
                same = os.path.samestat(os.fstat(descriptor), os.stat(self.lock_path, follow_symlinks=False))
            except FileNotFoundError:
                same = False
            if same:
                self.descriptor: int | None = descriptor
                break
            os.close(descriptor)
        # A run killed while writing leaves its temporary file; no other
        # run writes here while this one holds the lock.
        for stale in path.parent.glob(f".{glob.escape(path.name)}.*.tmp"):
            with contextlib.suppress(FileNotFoundError):
                stale.unlink()

    def close(self) -> None:
        if self.descriptor is not None:
            os.unlink(self.lock_path)  # while locked: the next run makes its own
            os.close(self.descriptor)
            self.descriptor = None

    def save(self, fingerprint: dict[str, str], states: list[Any], choice: dict[str, Any] | None = None,
             taken_back: tuple[int, int] = (0, 0)) -> None:
        """Writes the states atomically: the old file stays until the new
        one is whole on the disk."""
        numbers, floats, integers = [], [], []
        for st in states:
            entry, state_floats, state_integers = self.codec.entries(st)
            numbers.append(entry)
            floats += state_floats
            integers += state_integers
        arrays = {"state": _json_entry(numbers), "floats": np.concatenate(floats),
                  "integers": np.concatenate(integers)}
        header = {"format": FORMAT, "version": VERSION, "fingerprint": fingerprint, "sha256": digest(arrays),
                  "choice": choice, "taken_back": list(taken_back)}
        archive = io.BytesIO()
        entries: dict[str, Any] = {"header": _json_entry(header), **arrays}
        np.savez(archive, **entries)
        # A fresh name, created exclusively: never a file or link already there.
        descriptor, temporary = tempfile.mkstemp(prefix=f".{self.path.name}.", suffix=".tmp", dir=self.path.parent)
        try:
            with os.fdopen(descriptor, "wb") as file:
                file.write(archive.getbuffer())
                file.flush()
                os.fsync(file.fileno())
            os.replace(temporary, self.path)
        except BaseException:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(temporary)
            raise
        directory = os.open(self.path.parent, os.O_RDONLY)
        try:
            os.fsync(directory)  # the rename itself, on the disk
        finally:
            os.close(directory)


def _refused(path: Path, why: str) -> ValueError:
    return ValueError(f"checkpoint {str(path)!r} {why}")


def _read_file(path: Path, most: int) -> bytes:
    """The file's bytes, if it is a regular file of at most ``most`` bytes
    (checked before it is read): never a wait on a FIFO or a device, never
    through a symbolic link."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise _refused(path, "is a symbolic link: pass the path of the file itself") from None
        raise _refused(path, f"cannot be read: {error.strerror}") from None
    found = os.fstat(descriptor)
    if not stat.S_ISREG(found.st_mode):
        os.close(descriptor)
        raise _refused(path, "is not a regular file")
    if found.st_size > most:
        os.close(descriptor)
        raise _refused(path, f"is larger than any checkpoint of this search can be ({found.st_size} bytes, at "
                             f"most {most})")
    with os.fdopen(descriptor, "rb") as file:
        return file.read(most + 1)


def _entries(path: Path, data: bytes, searches: int) -> dict[str, bytes]:
    """The four entries' bytes: stored, no other entry, none larger than the
    file or than its kind can be."""
    damaged = _refused(path, "is damaged or not a checkpoint of kovalin.minimize")
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
        infos = archive.infolist()
    except (zipfile.BadZipFile, zipfile.LargeZipFile, ValueError, EOFError, OSError):
        raise damaged from None
    names = sorted(info.filename for info in infos)
    if names != sorted(f"{name}.npy" for name in ENTRIES):
        raise _refused(path, "is not a checkpoint of kovalin.minimize: it holds "
                             f"{', '.join(names[:8]) or 'no entries'}")
    limits = {"header.npy": HEADER_BYTES + CHOICE_BYTES_PER_SEARCH * searches,
              "state.npy": STATE_BYTES_PER_SEARCH * searches}
    read = {}
    for info in infos:
        if info.compress_type != zipfile.ZIP_STORED or info.flag_bits & 0x1:
            raise _refused(path, f"is damaged: its entry {info.filename} is compressed or encrypted, "
                                 "and this kovalin writes neither")
        if info.file_size > min(len(data), limits.get(info.filename, len(data)) + 256):
            raise _refused(path, f"is damaged: its entry {info.filename} is larger than it can be")
        try:
            read[info.filename[:-4]] = archive.read(info)
        except (zipfile.BadZipFile, ValueError, EOFError, OSError, NotImplementedError, RuntimeError):
            raise damaged from None
    return read


# NumPy 1.26 ships no types for it.
_read_array: Callable[..., Any] = np.lib.format.read_array


def _array(path: Path, name: str, data: bytes, dtype: str) -> np.ndarray[Any, Any]:
    try:
        array: np.ndarray[Any, Any] = _read_array(io.BytesIO(data), allow_pickle=False)
    except (ValueError, OSError, EOFError, TypeError, SyntaxError):
        raise _refused(path, f"is damaged: its entry {name} is not an array") from None
    if array.dtype != np.dtype(dtype) or array.ndim != 1:
        raise _refused(path, f"is damaged: its entry {name} is not a one-dimensional {dtype} array")
    return array


def _json(path: Path, name: str, data: bytes) -> Any:
    try:
        return json.loads(_array(path, name, data, "uint8").tobytes())
    except (ValueError, UnicodeDecodeError, RecursionError):
        raise _refused(path, f"is damaged: its entry {name} is not JSON") from None


def differing(ours: dict[str, str], theirs: Any) -> list[str]:
    """The arguments whose digests differ, by the names the caller passes."""
    if not (isinstance(theirs, dict) and all(isinstance(v, str) for v in theirs.values())):
        return ["the fingerprint itself, which is damaged"]
    names = {name.removeprefix("settings.") for name in ours.keys() | theirs.keys()
             if ours.get(name) != theirs.get(name)}
    if "method" in names:  # the other settings are another method's
        return ["method"]
    return sorted({ARGUMENT_OF.get(name, name) for name in names})


def load(path: Path, fingerprint: dict[str, str], settings: Any, expected: list[Expected],
         codec: Codec, earlier: dict[str, str] | None = None) -> tuple[list[Any], Any, Any]:
    """The states in the checkpoint at ``path``, which must be whole, of
    this format, written by a search with this fingerprint and hold what a
    run with these settings and starts can produce; and the choice among
    the restarts, if the run made it, and the evaluations and failures of
    those taken back (the header's own JSON, for the caller to check; a
    file of an earlier kovalin has none taken back). ``earlier`` holds the
    digests an earlier kovalin wrote for the same arguments."""
    entries = _entries(path, _read_file(path, most_bytes(codec.most_values(settings), len(expected))),
                       len(expected))
    header = _json(path, "header", entries["header"])
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        raise _refused(path, "is not a checkpoint of kovalin.minimize")
    if header.get("version") != VERSION:
        raise _refused(path, f"has format version {header.get('version')!r}; this kovalin reads version {VERSION}")
    arrays = {"state": _array(path, "state", entries["state"], "uint8"),
              "floats": _array(path, "floats", entries["floats"], "float64"),
              "integers": _array(path, "integers", entries["integers"], "int64")}
    if header.get("sha256") != digest(arrays):
        raise _refused(path, "is damaged: its contents do not match their hash")
    theirs = header.get("fingerprint")
    if isinstance(theirs, dict) and earlier:
        theirs = {name: fingerprint.get(name) if earlier.get(name) == value else value
                  for name, value in theirs.items()}
    if theirs != fingerprint:
        raise _refused(path, "was written by a different search: its "
                             f"{', '.join(differing(fingerprint, theirs))} differ from this "
                             "call's; remove the file or pass another path to start afresh")
    numbers = _json(path, "state", entries["state"])
    try:
        states = codec.states(numbers, arrays["floats"], arrays["integers"], settings, expected)
    except Invalid as error:
        raise _refused(path, f"holds a state no run of this search can reach: {error}") from None
    return states, header.get("choice"), header.get("taken_back", [0, 0])
