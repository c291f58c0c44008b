"""Batched points: kovalin on one and on all threads, against the NumPy
broadcast expression and against np.empty(...).fill(1.0), the floor set by
writing that much memory.

Run: python bench/bench_points.py
Each kovalin thread count runs in its own process (the pool size is read once).
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would spin

import numpy as np  # noqa: E402

from harness import best, kovalin_runs  # noqa: E402

SIZES = [10**4, 10**6, 10**8]
DIMS = [10, 1000]


def inputs(elements, d):
    rows = elements // d
    n_dirs = min(20, rows)
    n_samples = rows // n_dirs
    rng = np.random.default_rng(elements + d)
    return (rng.standard_normal(d), rng.standard_normal((n_dirs, d)),
            rng.standard_normal(n_samples), rng.standard_normal((n_samples, d)))


def repeats(elements):
    return 5 if elements >= 10**8 else 20


def numpy_points(x0, directions, noise, env):
    return (((directions[None] * noise[:, None, None]) + x0) + env[:, None, :]).reshape(-1, x0.size)


def kovalin_times():
    import _kovalin

    out = {}
    for elements in SIZES:
        for d in DIMS:
            args = inputs(elements, d)
            _kovalin.generate_batched_points_fast(*args)
            out[f"{elements},{d}"] = best(lambda: _kovalin.generate_batched_points_fast(*args), repeats(elements))
    return out


def main():
    cores, runs = kovalin_runs(__file__, kovalin_times)
    print(f"NumPy {np.__version__}, {cores} CPUs available; best times in ms")
    print(f"{'elements':>9} {'d':>5} {'1 thread':>10} {f'{cores} threads':>11} {'NumPy':>10} {'fill':>10}"
          f" {'NumPy/1t':>9} {'NumPy/all':>10} {'fill/all':>9} {'GB/s all':>9}")
    for elements in SIZES:
        for d in DIMS:
            args = inputs(elements, d)
            shape = (args[3].shape[0] * args[1].shape[0], d)
            one, many = runs[1][f"{elements},{d}"], runs[cores][f"{elements},{d}"]
            t_numpy = best(lambda: numpy_points(*args), repeats(elements))
            t_fill = best(lambda: np.empty(shape).fill(1.0), repeats(elements))
            print(f"{elements:>9.0e} {d:>5} {one * 1e3:>10.3f} {many * 1e3:>11.3f} {t_numpy * 1e3:>10.3f}"
                  f" {t_fill * 1e3:>10.3f} {t_numpy / one:>8.2f}x {t_numpy / many:>9.2f}x {t_fill / many:>8.2f}x"
                  f" {8 * elements / many / 1e9:>9.1f}")


if __name__ == "__main__":
    main()
