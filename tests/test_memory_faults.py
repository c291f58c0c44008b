"""Memory that runs short on the failure paths ends the call cleanly, and the
next calls behave normally."""
import platform

import pytest

from conftest import SANITIZED
from support import build_native, run_python

pytestmark = pytest.mark.skipif(SANITIZED or platform.system() != "Linux",
                                reason="the allocator shim needs glibc's own allocator")

CHILD = """
import ctypes
import numpy as np, _kovalin

shim = ctypes.CDLL(None)
fail_after, seen = shim.fail_allocation_after, shim.allocations_seen
nan = np.array([1.0, np.nan, 2.0])
z = np.array([np.nan] * 50 + [1.0] * 50)
calls = {
    "cvar": lambda: _kovalin.lower_tail_cvar_empirical_fast(nan, 0.5),
    "bootstrap": lambda: _kovalin.paired_percentile_bootstrap_lci_fast(z, z, 0.5, 0.5, 64),
}

def outcome(call):
    try:
        call()
        return "returned"
    except MemoryError:
        return "MemoryError"
    except BaseException as e:
        return f"{type(e).__name__}: {e}"

for name, call in calls.items():
    outcome(call)  # the pool and every first-use object exist
    fail_after(0)
    outcome(call)
    count = seen()
    for n in range(1, count + 2):
        fail_after(n)
        got = outcome(call)
        fail_after(0)
        assert got in ("MemoryError", "NativeFault: bad optional access"), (name, n, got)
        # Nothing is left behind: the next failure is an ordinary NativeFault.
        assert outcome(call) == "NativeFault: bad optional access", (name, n)
    assert _kovalin.lower_tail_cvar_empirical_fast(np.arange(4.0), 0.5) == 0.5
    print(name, count)
"""


def test_allocation_failures_on_the_failure_paths(tmp_path_factory):
    shim = build_native("fail_alloc", tmp_path_factory)
    run = run_python(CHILD, check=False, timeout=300, LD_PRELOAD=str(shim), KOVALIN_NUM_THREADS="4")
    assert run.returncode == 0, run.stderr[-3000:]
    counts = dict(line.split() for line in run.stdout.splitlines())
    assert set(counts) == {"cvar", "bootstrap"}
    assert all(int(c) > 0 for c in counts.values())  # the loop did fail allocations
