import json
import os
import struct
import sys
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).parent / "data"


def from_hex(h):
    return struct.unpack(">d", bytes.fromhex(h))[0]


def to_hex(x):
    return struct.pack(">d", x).hex()


def floats(hexes):
    return np.array([from_hex(h) for h in hexes], dtype=np.float64)


def load_vectors(name):
    with open(DATA / name) as f:
        return [json.loads(line) for line in f if line.strip()]


# Under a sanitizer the allocator keeps freed memory in quarantine, so resident
# memory says nothing about leaks there; reference counts still do.
SANITIZED = bool(os.environ.get("KOVALIN_SANITIZED"))
# A free-threaded interpreter running without its lock.
FREE_THREADED = not getattr(sys, "_is_gil_enabled", lambda: True)()


def native_fault():
    """The NativeFault class, obtained by provoking one."""
    import _kovalin

    try:
        _kovalin.lower_tail_cvar_empirical_fast(np.array([1.0, np.nan]), 0.5)
    except BaseException as e:  # noqa: BLE001 - NativeFault derives from BaseException
        return type(e)
    raise AssertionError("no NativeFault raised")


@pytest.fixture(scope="session")
def NativeFault():
    return native_fault()


def same_floats(a, b):
    """Equal shapes and bit patterns, where any NaN matches any NaN: when two
    NaNs meet, IEEE-754 leaves open whose sign and payload come through."""
    a, b = np.asarray(a), np.ascontiguousarray(b)
    if a.shape != b.shape or not np.array_equal(np.isnan(a), np.isnan(b)):
        return False
    keep = ~np.isnan(a)
    return np.array_equal(a[keep].view(np.uint64), b[keep].view(np.uint64))
