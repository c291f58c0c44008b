"""Many Python threads at once, and processes made every way."""
import multiprocessing
import threading
import time

import numpy as np
import pytest

import _kovalin

RNG = np.random.default_rng(8)
Z_C, Z_P = RNG.standard_normal(300), RNG.standard_normal(300)
X0, DIRS, NOISE, ENV = RNG.standard_normal(7), RNG.standard_normal((5, 7)), RNG.standard_normal(40), RNG.standard_normal((40, 7))
POISONED = np.array([1.0, np.nan, 3.0])


def compute():
    return (
        _kovalin.lower_tail_cvar_empirical_fast(Z_C, 0.1),
        _kovalin.paired_percentile_bootstrap_lci_fast(Z_C, Z_P, 0.1, 0.05, 200, 3),
        _kovalin.generate_batched_points_fast(X0, DIRS, NOISE, ENV).tobytes(),
    )


EXPECTED = compute()


def test_threads_calling_everything_at_once(NativeFault):
    failures, calls = [], [0] * 8
    stop = time.monotonic() + 3.0

    def worker(slot):
        # A thread that has not made its first call yet goes on for up to 50 s
        # more: under ThreadSanitizer on two CPUs, 3 s can pass before it is
        # first scheduled. A thread that never gets a call through still fails.
        while time.monotonic() < stop or (calls[slot] == 0 and time.monotonic() < stop + 50):
            try:
                if compute() != EXPECTED:
                    failures.append("wrong result")
                calls[slot] += 1
                try:  # a fault in one call never disturbs the next
                    _kovalin.paired_percentile_bootstrap_lci_fast(POISONED, POISONED, 0.5, 0.5, 20)
                    failures.append("no fault")
                except NativeFault:
                    pass
            except BaseException as e:  # noqa: BLE001 - report anything to the main thread
                failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert failures == []
    assert all(c > 0 for c in calls)


def child(queue):
    queue.put(compute())


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_start_methods_after_the_pool_has_run(method):
    compute()  # the pool is running in this process
    context = multiprocessing.get_context(method)
    queue = context.Queue()
    process = context.Process(target=child, args=(queue,))
    process.start()
    try:
        result = queue.get(timeout=120)
    finally:
        process.join(timeout=60)
    assert process.exitcode == 0
    assert result == EXPECTED
