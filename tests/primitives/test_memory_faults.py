"""Memory that runs short on the failure paths ends the call cleanly, and the
next calls behave normally."""
import platform

import pytest

from support import SANITIZED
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



POOL_START = """
import ctypes, os, signal, warnings
import numpy as np, _kovalin, kovalin

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
shim = ctypes.CDLL(None)
fail_after, seen = shim.fail_allocation_after, shim.allocations_seen
z = np.random.default_rng(0).standard_normal(300)
call = lambda: _kovalin.paired_percentile_bootstrap_lci_fast(z, z[::-1].copy(), 0.1, 0.05, 64, 5)
expected = call()  # a child of fork() creates a pool of its own at its first call

def workers():
    names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
    return sum(name.startswith("kovalin-pool") for name in names)

def in_child(body):
    pid = os.fork()
    if pid == 0:
        try:
            body()
        finally:
            os._exit(0)
    os.waitpid(pid, 0)

def count():
    fail_after(10**9)  # counts without failing
    call()
    print("count", seen(), flush=True)

def attempt(n):
    fail_after(n)
    try:
        call()
        outcome = "returned"
    except MemoryError:
        outcome = "MemoryError"
    except OSError:
        outcome = "OSError"
    except kovalin.NativeFault as e:  # a Python constructor that returned NULL
        outcome = "NativeFault:" + str(e).replace(" ", "_")
    fail_after(0)
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    again = call() == expected
    print(n, outcome, blocked == set(), again, kovalin.get_num_threads() == workers() > 0, flush=True)

in_child(count)
"""


def test_the_pool_starts_or_fails_cleanly_when_memory_runs_short(tmp_path_factory):
    # Each allocation of a first parallel call fails in turn, the pool's
    # start included: the call returns or raises MemoryError or OSError, the
    # caller's signal mask is restored, the pool reports the workers it
    # really has, and the next call works with the same bits.
    shim = build_native("fail_alloc", tmp_path_factory)
    env = dict(LD_PRELOAD=str(shim), KOVALIN_NUM_THREADS="6")
    probe = run_python(POOL_START, check=False, timeout=120, **env)
    assert probe.returncode == 0, probe.stderr[-3000:]
    count = int(probe.stdout.split()[-1])
    code = POOL_START + f"\nfor n in range(1, {count + 2}):\n    in_child(lambda: attempt(n))\n"
    run = run_python(code, check=False, timeout=300, **env)
    assert run.returncode == 0, run.stderr[-3000:]
    lines = [line.split() for line in run.stdout.splitlines()[1:]]
    assert len(lines) == count + 1, (run.stdout, run.stderr[-3000:])
    for n, outcome, mask_restored, same_bits, size_true in lines:
        assert outcome in ("returned", "MemoryError", "OSError", "NativeFault:Python_API_call_failed"), n
        assert (mask_restored, same_bits, size_true) == ("True", "True", "True"), (n, outcome)
