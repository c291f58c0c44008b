"""Helpers shared by the test modules: child interpreters, resident memory,
and the small native helpers some tests build."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

NATIVE = Path(__file__).parent / "native"


def run_python(code, *, check=True, timeout=120, env=None, **env_changes):
    """Runs `code` (dedented) in a fresh interpreter with the pool's size
    settings removed from the environment unless given."""
    environment = dict(os.environ if env is None else env)
    environment.pop("KOVALIN_NUM_THREADS", None)
    environment.pop("OMP_NUM_THREADS", None)
    environment.update(env_changes)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=environment,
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
