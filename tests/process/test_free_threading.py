"""Sixteen threads calling kovalin's functions at once give the bits of one
thread calling them in turn. Without the interpreter lock (a free-threaded
build) this is the test of everything the calls share; with it, of the
released-lock parts. The import must leave the lock as it was."""
import threading

import numpy as np
import pytest

import kovalin
from support import FREE_THREADED, SANITIZED
from support import run_python

THREADS = 16
ITERATIONS = 100 if SANITIZED else 1000


def sphere(points):
    return np.einsum("ij,ij->i", points, points)


def data(seed):
    rng = np.random.default_rng(seed)
    incumbent = rng.standard_normal(200)
    return rng.standard_normal(5000), incumbent + rng.normal(0.05, 0.5, (3, 200)), incumbent


def call(kind, seed):
    """One call's result as bytes: equal bytes, equal bits (-0.0 included)."""
    samples, candidates, incumbent = data(seed)
    if kind == "cvar":
        return np.float64(kovalin.cvar(samples, 0.1)).tobytes()
    if kind == "compare":
        result = kovalin.compare(candidates, incumbent, alpha=0.1, n_resamples=200, rng=seed)
        return b"".join(np.asarray(getattr(result, f), dtype=np.float64).tobytes()
                        for f in ("lci", "uci", "cvar", "standard_error"))
    result = kovalin.minimize(sphere, np.ones(2), perturbation=0.1, max_evaluations=1500,
                             max_samples=20, rng=seed)
    return result.x.tobytes() + np.float64(result.fun).tobytes() + np.int64(result.nfev).tobytes()


# Mostly the fast calls, so that many of them overlap; a search every tenth.
SCHEDULE = [("minimize" if i % 10 == 9 else ("cvar", "compare")[i % 2], i % 7) for i in range(ITERATIONS)]


def test_sixteen_threads_at_once_give_the_serial_bits():
    expected = {task: call(*task) for task in set(SCHEDULE)}
    failures, start = [], threading.Barrier(THREADS)

    def worker(offset):
        start.wait()
        for i in range(ITERATIONS):
            task = SCHEDULE[(i + offset) % ITERATIONS]
            try:
                if call(*task) != expected[task]:
                    failures.append(f"{task}: other bits")
            except BaseException as error:  # noqa: BLE001 - reported below
                failures.append(f"{task}: {error!r}")

    threads = [threading.Thread(target=worker, args=(7 * t,)) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_the_import_keeps_the_interpreter_lock_as_it_was():
    # A module that did not declare that it runs without the lock would turn
    # it back on, with a RuntimeWarning, when imported.
    run = run_python("import sys, warnings\nwarnings.simplefilter('error')\n"
                     "import kovalin, _kovalin\nprint(getattr(sys, '_is_gil_enabled', lambda: True)())")
    assert run.stdout.strip() == str(not FREE_THREADED)


@pytest.mark.skipif(not FREE_THREADED, reason="the interpreter has its lock")
def test_python_gil_0_is_honoured():
    run = run_python("import sys, kovalin\nprint(sys._is_gil_enabled())", PYTHON_GIL="0")
    assert run.stdout.strip() == "False"
