"""No failure path leaks a reference or memory, or writes the caller's arrays."""
import sys

import numpy as np
import pytest

import _kovalin
from support import SANITIZED
from support import resident_bytes

cvar = _kovalin.lower_tail_cvar_empirical_fast
boot = _kovalin.paired_percentile_bootstrap_lci_fast
points = _kovalin.generate_batched_points_fast


samples = np.array([3.0, 1.0, 2.0, 5.0])
with_nan = np.array([3.0, np.nan, 2.0])
strided = np.arange(8.0)[::2]
empty = np.array([])
alpha = 0.75
directions = np.ones((3, 4))
env = np.zeros((2, 4))
noise = np.array([1.0, 2.0])
huge = np.broadcast_to(np.zeros(4), (2**30, 4))

PATHS = {
    "success": lambda: cvar(samples, alpha),
    "binding": lambda: cvar(samples, alpha, samples),
    "keyword": lambda: cvar(samples, alpha=alpha, samples=samples),
    "conversion": lambda: cvar(samples, "alpha"),
    "array conversion": lambda: cvar([1.0], alpha),
    "contiguity": lambda: cvar(strided, alpha),
    "empty": lambda: cvar(empty, alpha),
    "nan": lambda: cvar(with_nan, alpha),
    "alpha above 1": lambda: cvar(samples, 1.5),
    "bootstrap success": lambda: boot(samples, samples[::-1].copy(), 0.5, 0.1, 30),
    "bootstrap binding": lambda: boot(samples, samples, 0.5, 0.1),
    "bootstrap conversion": lambda: boot(samples, samples, 0.5, 0.1, -1),
    "bootstrap lengths": lambda: boot(samples, with_nan, 0.5, 0.1, 30),
    "bootstrap fault on the caller": lambda: boot(samples, samples, 0.5, 0.1, 0),
    "bootstrap fault on workers": lambda: boot(with_nan, with_nan, 0.5, 0.1, 30),
    "bootstrap too many": lambda: boot(samples, samples, 0.5, 0.1, 2**60),
    "bootstrap out of memory": lambda: boot(samples, samples, 0.5, 0.1, 2**59),
    "points success": lambda: points(samples, directions, noise, env),
    "points conversion": lambda: points(samples, samples, noise, env),
    "points contiguity": lambda: points(strided[:0:-1], directions, noise, env),
    "points dimensions": lambda: points(samples[:3], directions, noise, env),
    "points noise type": lambda: points(samples, directions, [1.0, 2.0], env),
    "points noise shape": lambda: points(samples, directions, samples, env),
    "points empty block": lambda: points(samples, directions[:0], noise, env),
    "points capacity": lambda: points(samples, huge, noise, huge),
    "points out of memory": lambda: points(samples, huge[: 2**14], noise, huge),
}


def call(path):
    try:
        return PATHS[path]()
    except BaseException as e:  # noqa: BLE001 - NativeFault is a BaseException
        return type(e)


@pytest.mark.parametrize("path", PATHS)
def test_no_leak(path, capfd):
    watched = [samples, with_nan, strided, empty, directions, env, noise, alpha]
    before_arrays = [a.copy() for a in watched[:7]]
    for _ in range(200):  # warm up caches and the interpreter's free lists
        call(path)
    counts = [sys.getrefcount(o) for o in watched]
    # A leak grows in every window; a page the process faults in once for
    # something else (seen once in CI: 1.8 MB) grows in one only.
    growth = []
    for _ in range(2):
        rss = resident_bytes()
        for _ in range(10_000 if path.startswith(("success", "binding", "keyword")) else 2_500):
            call(path)
        growth.append(resident_bytes() - rss)
    grown = min(growth)
    capfd.readouterr()  # drop the fault reports
    assert [sys.getrefcount(o) for o in watched] == counts
    assert SANITIZED or grown < 1 << 19, f"resident memory grew by {growth} bytes"
    for a, b in zip(watched[:7], before_arrays):
        np.testing.assert_array_equal(a, b)


FUNCTIONS = {
    name: [path for path in PATHS if path.startswith(name) or (name == "cvar" and not path.startswith(("bootstrap", "points")))]
    for name in ("cvar", "bootstrap", "points")
}
CORRECT = {
    "cvar": lambda: cvar(samples, alpha) == 2.0,
    "bootstrap": lambda: boot(samples, samples, 0.5, 0.1, 30) == (0.0, [0.0] * 30),
    "points": lambda: points(samples, directions, noise, env).tolist() == [[4.0, 2.0, 3.0, 6.0]] * 3 + [[5.0, 3.0, 4.0, 7.0]] * 3,
}


@pytest.mark.parametrize("function", FUNCTIONS)
def test_soak(function, capfd):
    """10^5 calls spread over success and every failure path of one function."""
    paths = FUNCTIONS[function]
    watched = [samples, with_nan, strided, empty, directions, env, noise, huge, alpha]
    for _ in range(100):
        for path in paths:
            call(path)
    counts = [sys.getrefcount(o) for o in watched]
    rss = resident_bytes()
    calls = 100_000
    for i in range(calls):
        call(paths[i % len(paths)])
    grown = resident_bytes() - rss
    capfd.readouterr()
    assert [sys.getrefcount(o) for o in watched] == counts
    assert SANITIZED or grown < 2 << 20, f"resident memory grew by {grown} bytes"
    assert CORRECT[function]()


@pytest.mark.skipif(SANITIZED, reason="a sanitizer's allocator keeps freed memory")
@pytest.mark.parametrize("distribution", [False, True])
def test_compare_peaks_at_its_differences_and_keeps_nothing(distribution):
    # m x B differences are needed during the call either way (the LCI is
    # an order statistic of each row); without the distribution nothing
    # else of size B, and nothing at all once the call has returned.
    from support import run_python

    code = f"""
    import resource, numpy as np, kovalin
    from support import resident_bytes
    rng = np.random.default_rng(0)
    inc = rng.standard_normal(20); c = inc + rng.standard_normal((8, 20))
    kovalin.compare(c, inc, alpha=0.2, n_resamples=1000, rng=1)  # the pool and NumPy warmed up
    peak, before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, resident_bytes()
    result = kovalin.compare(c, inc, alpha=0.2, n_resamples=10**6, rng=1, distribution={distribution})
    del result
    print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - max(peak, before),
          resident_bytes() - before)
    """
    import os

    grown, kept = map(int, run_python(code, KOVALIN_NUM_THREADS="8",
                                      PYTHONPATH=os.path.dirname(os.path.dirname(__file__))).stdout.split())
    block = 8 * 8 * 10**6
    # Keeping the distribution sorts each row with a radix sort's room
    # (16 bytes a value) on each of up to 8 threads at once.
    bound = block + (8 * 16 * 10**6 if distribution else 0)
    assert grown < 1.1 * bound + (16 << 20), (grown, bound)
    assert kept < 16 << 20
