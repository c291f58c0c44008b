"""The process around the lock-released calls: an interpreter that exits with
daemon threads inside them, fork() at any moment, and a pool whose size the
environment set before the program could say otherwise. Each scenario runs
in an interpreter of its own, with a timeout."""
import os

import pytest

from support import SANITIZED
from support import run_python

CPUS = len(os.sched_getaffinity(0))

# Daemon threads that stay inside a call while the interpreter exits.
INSIDE_AT_EXIT = """
import threading, time, numpy as np, kovalin
rng = np.random.default_rng(0)
inc = rng.standard_normal(400); c = inc + rng.normal(0, .5, (8, 400))
long_sample = rng.standard_normal(1 << 16)  # cvar releases the lock from 2**15 values on
calls = {
    "compare": lambda: kovalin.compare(c, inc, alpha=0.1, n_resamples=200, rng=1),
    "cvar": lambda: kovalin.cvar(long_sample, 0.1),
}
def work():
    while True:
        calls[CALL]()
for _ in range(8):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("call", ["compare", "cvar"])
def test_daemon_threads_inside_a_call_let_the_interpreter_exit(call):
    # CPython up to 3.13 ends such threads as they take the lock back, and
    # their unwind must neither abort the process nor touch Python objects
    # without the lock; from 3.14 on it parks them for good instead, and the
    # exit must not wait for them.
    run = run_python(f"CALL = {call!r}\n" + INSIDE_AT_EXIT, check=False, timeout=60)
    assert (run.returncode, run.stderr) == (0, "")


# The number of pool threads now, by their names.
POOL_THREADS = """
import os
def pool_threads():
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                count += f.read().startswith("kovalin-pool")
        except OSError:  # the thread ended meanwhile
            pass
    return count
"""

FORK_AND_WAIT = """
import sys, time
def child_status(pid, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"
"""


@pytest.mark.skipif(SANITIZED, reason="hundreds of threads under a sanitizer take too long")
def test_fork_while_another_thread_builds_the_pool():
    # The creation holds after its first worker until the fork has begun
    # (the module's test hook reads a byte from the pipe that the fork's
    # handler writes), so the fork always falls inside the pool's creation.
    code = POOL_THREADS + FORK_AND_WAIT + """
import threading, warnings, numpy as np, kovalin
warnings.simplefilter("ignore", DeprecationWarning)  # forking a multi-threaded process
held, release = os.pipe()
os.environ["KOVALIN_TEST_HOLD_CREATION"] = str(held)
os.register_at_fork(before=lambda: os.write(release, b"x"))
inc, c = np.ones(1000), np.ones((4, 1000))
call = lambda: kovalin.compare(c, inc, alpha=0.5, n_resamples=4000, rng=1)
threading.Thread(target=call, daemon=True).start()
while (seen := pool_threads()) == 0:
    pass
pid = os.fork()
if pid == 0:
    del os.environ["KOVALIN_TEST_HOLD_CREATION"]  # the child's own pool is not held
    call()
    os._exit(0 if kovalin.get_num_threads() == 256 else 1)
print(seen < 256, child_status(pid))
"""
    assert run_python(code, timeout=90, KOVALIN_NUM_THREADS="256").stdout.split() == ["True", "0"]


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' own fork handling: AddressSanitizer locks its allocator "
                    "before fork()'s handlers run, so a fork while the pool grows waits for ever under it; "
                    "ThreadSanitizer stops a child whose new threads reuse its parent's thread stacks")
def test_fork_at_any_moment_of_first_calls_and_growth():
    # The bounded stress form: in fresh interpreters, forks at spread-out
    # moments while other threads make their first calls, grow the pool and
    # write failure reports; every child must work.
    code = POOL_THREADS + FORK_AND_WAIT + """
import threading, warnings, numpy as np, kovalin, _kovalin
warnings.simplefilter("ignore")
inc, c = np.ones(500), np.ones((4, 500))
def busy(threads):
    kovalin.compare(c, inc, alpha=0.5, n_resamples=2000, rng=1)
    kovalin.set_num_threads(threads)
    try:  # an internal failure: a report on standard error
        _kovalin.lower_tail_cvar_empirical_fast(np.array([1.0, np.nan]), 0.5)
    except BaseException:
        pass
for threads in (1, 2, 4):
    threading.Thread(target=busy, args=(threads,), daemon=True).start()
time.sleep(DELAY)
pid = os.fork()
if pid == 0:
    os.close(2)  # the child's own reports need not reach the test
    kovalin.compare(c, inc, alpha=0.5, n_resamples=2000, rng=1)
    os._exit(0)
print(child_status(pid))
"""
    statuses = [run_python(code.replace("DELAY", str(i * 0.0004)), timeout=60,
                           OMP_NUM_THREADS="1").stdout.strip() for i in range(12)]
    assert statuses == ["0"] * 12


def test_a_pool_sized_by_the_environment_grows_when_asked():
    # Dask's LocalCluster writes OMP_NUM_THREADS=1 into the parent's
    # environment; a later set_num_threads must still be able to raise it.
    code = POOL_THREADS + """
import warnings, numpy as np, kovalin
rng = np.random.default_rng(1)
inc = rng.standard_normal(300); c = inc + rng.standard_normal((6, 300))
os.environ["OMP_NUM_THREADS"] = "1"
one = kovalin.compare(c, inc, alpha=0.1, n_resamples=3000, rng=2)
print(kovalin.get_num_threads(), pool_threads())
print(kovalin.set_num_threads(np.int64(WANT)), kovalin.get_num_threads(), pool_threads())
grown = kovalin.compare(c, inc, alpha=0.1, n_resamples=3000, rng=2)
print(one.lci.tobytes() == grown.lci.tobytes())
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    print(kovalin.set_num_threads(10**6), len(caught), caught[0].category.__name__)
print(kovalin.set_num_threads(1), kovalin.get_num_threads(), pool_threads())
"""
    want = min(4, CPUS)
    lines = run_python(code.replace("WANT", str(want))).stdout.splitlines()
    assert lines == ["1 1", f"{want} {want} {want}", "True", f"{CPUS} 1 RuntimeWarning",
                     f"1 1 {CPUS}"]


def test_threads_asked_for_before_the_pool_exists_size_it():
    code = POOL_THREADS + """
import numpy as np, kovalin
print(kovalin.set_num_threads(WANT), kovalin.get_num_threads())
kovalin.compare(np.ones((2, 500)), np.ones(500), alpha=0.5, n_resamples=4000, rng=1)
print(kovalin.get_num_threads(), pool_threads())
"""
    want = min(3, CPUS)
    assert run_python(code.replace("WANT", str(want)), OMP_NUM_THREADS="1").stdout.split() == [
        str(want)] * 4
