"""Helpers shared by the test modules: the reference vectors, float bits,
how the tests run (sanitized, free-threaded), child interpreters (and
Ctrl-C sent to them), resident memory, and the small native helpers some
tests build."""

import json
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest

NATIVE = Path(__file__).parent / "native"
ROOT = Path(__file__).parent.parent


# A child started where SIGINT is ignored (under nohup or a service manager)
# inherits that, and Python then installs no handler of its own: the
# children of the Ctrl-C tests restore the default handler first.
DEFAULT_SIGINT = "import signal as _signal; _signal.signal(_signal.SIGINT, _signal.default_int_handler)\n"


def child_command(code):
    """The command line of a fresh interpreter running ``code`` (dedented)
    with Ctrl-C raising KeyboardInterrupt, as in an interactive session."""
    return [sys.executable, "-c", DEFAULT_SIGINT + textwrap.dedent(code)]


def run_python(code, *, check=True, timeout=120, env=None, **env_changes):
    """Runs `code` (dedented) in a fresh interpreter with the pool's size
    settings removed from the environment unless given."""
    environment = dict(os.environ if env is None else env)
    environment.pop("KOVALIN_NUM_THREADS", None)
    environment.pop("OMP_NUM_THREADS", None)
    environment.update(env_changes)
    return subprocess.run(child_command(code), env=environment,
                          capture_output=True, text=True, timeout=timeout, check=check)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def build_native(name, tmp_path_factory):
    """Compiles tests/native/<name>.c into a shared library and returns its path."""
    compiler = shutil.which(os.environ.get("CC", "cc"))
    if compiler is None:
        pytest.skip("no C compiler to build the native test helpers")
    out = tmp_path_factory.mktemp("native") / f"lib{name}.so"
    subprocess.run([compiler, "-O1", "-shared", "-fPIC", "-o", str(out), str(NATIVE / f"{name}.c"),
                    "-ldl"], check=True)
    return out


def read_line(proc, timeout=60):
    """The child's next line, or "" when none comes in time (a hang)."""
    if not select.select([proc.stdout], [], [], timeout)[0]:
        return ""
    return proc.stdout.readline()


def started(code):
    proc = subprocess.Popen(child_command(code), stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, start_new_session=True,
                            env={k: v for k, v in os.environ.items()
                                 if k not in ("KOVALIN_NUM_THREADS", "OMP_NUM_THREADS")})
    assert read_line(proc).strip() == "ready"
    return proc


def answer_to_ctrl_c(code, delay):
    """The child's line after SIGINT came `delay` seconds after it was ready,
    how long it took, and its exit status (None while it runs on)."""
    proc = started(code)
    try:
        time.sleep(delay)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        line = read_line(proc).strip()
        latency = time.monotonic() - sent
        try:
            status = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            status = None
    finally:
        proc.kill()
        proc.wait()
    return line, latency, status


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


def same_floats(a, b):
    """Equal shapes and bit patterns, where any NaN matches any NaN: when two
    NaNs meet, IEEE-754 leaves open whose sign and payload come through."""
    a, b = np.asarray(a), np.ascontiguousarray(b)
    if a.shape != b.shape or not np.array_equal(np.isnan(a), np.isnan(b)):
        return False
    keep = ~np.isnan(a)
    return np.array_equal(a[keep].view(np.uint64), b[keep].view(np.uint64))
