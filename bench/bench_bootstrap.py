"""Paired percentile bootstrap: kovalin on one and on all threads, against a
vectorised NumPy implementation of the same bootstrap and scipy.stats.bootstrap.

Run: python bench/bench_bootstrap.py [--quick]
Each kovalin thread count runs in its own process (the pool size is read once).
"""
import math
import os

# OpenBLAS's idle threads spin and take cores from the threads measured here;
# none of the expressions below uses BLAS.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from harness import best, kovalin_runs, median, quick  # noqa: E402

CASES = [(1000, 100), (10_000, 1000)] if quick() else [(1000, 100), (10_000, 1000), (1000, 100_000)]
ALPHA, ETA = 0.1, 0.05


def samples(n):
    rng = np.random.default_rng(n)
    z_p = rng.standard_normal(n)
    return z_p + 0.1 + 0.5 * rng.standard_normal(n), z_p


def repeats(B, n):
    return max(3, min(50, int(2e7 // (B * n))))


def kovalin_times():
    import time

    import _kovalin

    out = {}
    for B, n in CASES:
        z_c, z_p = samples(n)
        out[f"{B},{n}"] = best(lambda: _kovalin.paired_percentile_bootstrap_lci_fast(z_c, z_p, ALPHA, ETA, B, 1), repeats(B, n))
    one = np.array([1.0])
    call = lambda: _kovalin.paired_percentile_bootstrap_lci_fast(one, one, ALPHA, ETA, 1)  # noqa: E731
    call()
    out["overhead"] = min(best(lambda: [call() for _ in range(1000)], 5) / 1000 for _ in range(3))
    # A call after the workers have been idle: they watch for work a little
    # while, then sleep, and waking them costs more than a small call.
    for idle in (0.001, 0.1):
        times = []
        for _ in range(10 if idle > 0.01 else 200):
            time.sleep(idle)
            start = time.perf_counter()
            call()
            times.append(time.perf_counter() - start)
        out[f"after {idle * 1e3:g} ms idle"] = median(times)
    out["threads"] = int(os.environ.get("KOVALIN_NUM_THREADS", "0")) or len(os.sched_getaffinity(0))
    return out


def numpy_bootstrap(z_c, z_p, B, rng):
    n = len(z_c)
    k = max(math.ceil(ALPHA * n), 1)
    idx = rng.integers(0, n, size=(B, n))
    tail_c = np.partition(np.take(z_c, idx), k - 1, axis=1)[:, :k].mean(axis=1)
    tail_p = np.partition(np.take(z_p, idx), k - 1, axis=1)[:, :k].mean(axis=1)
    return np.quantile(tail_c - tail_p, ETA)


def cvar_statistic(x, axis=-1):
    n = x.shape[axis]
    k = max(math.ceil(ALPHA * n), 1)
    return np.partition(x, k - 1, axis=axis).take(range(k), axis=axis).mean(axis=axis)


def scipy_bootstrap(z_c, z_p, B):
    from scipy import stats

    stat = lambda x, y, axis=-1: cvar_statistic(x, axis) - cvar_statistic(y, axis)  # noqa: E731
    return stats.bootstrap((z_c, z_p), stat, paired=True, vectorized=True, n_resamples=B,
                           method="percentile", alternative="greater", confidence_level=1 - ETA,
                           batch=max(1, int(2e7 // len(z_c))), random_state=1).confidence_interval.low


def main():
    cores, runs = kovalin_runs(__file__, kovalin_times)

    print(f"NumPy {np.__version__}, {cores} CPUs available; alpha = {ALPHA}, eta = {ETA}; best times in ms")
    print(f"{'B':>6} {'n':>7} {'1 thread':>10} {f'{cores} threads':>11} {'NumPy':>10} {'SciPy':>10}"
          f" {'NumPy/1t':>9} {'SciPy/1t':>9} {'speed-up':>9} {'/threads':>9}")
    rng = np.random.default_rng(3)
    speedups = {}
    for B, n in CASES:
        z_c, z_p = samples(n)
        one, many = runs[1][f"{B},{n}"], runs[cores][f"{B},{n}"]
        reps = max(1, repeats(B, n) // 3)
        t_numpy = best(lambda: numpy_bootstrap(z_c, z_p, B, rng), reps)
        t_scipy = best(lambda: scipy_bootstrap(z_c, z_p, B), reps)
        speedup = one / many
        speedups[B, n] = speedup
        print(f"{B:>6} {n:>7} {one * 1e3:>10.2f} {many * 1e3:>11.2f} {t_numpy * 1e3:>10.2f} {t_scipy * 1e3:>10.2f}"
              f" {t_numpy / one:>8.1f}x {t_scipy / one:>8.1f}x {speedup:>8.2f}x {speedup / cores:>9.2f}")
    small, large = speedups[CASES[0]], speedups[CASES[-1]]
    print(f"the small case {CASES[0]} reaches {small / large:.2f} of the speed-up of the large case "
          f"{CASES[-1]} (bench_ceiling.py gives the machine's ceiling for {cores} threads)")
    print(f"small calls (B = 1, n = 1), back to back: {runs[1]['overhead'] * 1e6:.1f} us on 1 thread, "
          f"{runs[cores]['overhead'] * 1e6:.1f} us on {cores} threads")
    for idle in ("1", "100"):
        key = f"after {idle} ms idle"
        print(f"small calls after {idle} ms idle (median): {runs[1][key] * 1e6:.1f} us on 1 thread, "
              f"{runs[cores][key] * 1e6:.1f} us on {cores} threads")


if __name__ == "__main__":
    main()
