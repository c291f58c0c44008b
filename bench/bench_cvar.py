"""Lower-tail CVaR: kovalin against NumPy's partition and sort expressions.

Run: python bench/bench_cvar.py   (all three measured side by side in one run)
"""
import math
import os
import timeit

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would spin

import numpy as np  # noqa: E402

import _kovalin


def best_time(fn, min_total=0.2):
    number = 1
    while timeit.timeit(fn, number=number) < min_total / 10:
        number *= 2
    return min(timeit.repeat(fn, number=number, repeat=7)) / number


def main(alpha=0.05):
    rng = np.random.default_rng(0)
    print(f"NumPy {np.__version__}, alpha = {alpha}; best of 7, microseconds per call")
    header = f"{'n':>9} {'kovalin':>11} {'partition':>11} {'sort':>11} {'partition/kovalin':>18} {'sort/kovalin':>13}"
    print(header)
    for n in (100, 10_000, 1_000_000):
        x = rng.standard_normal(n)
        k = max(math.ceil(alpha * n), 1)
        ours = best_time(lambda: _kovalin.lower_tail_cvar_empirical_fast(x, alpha))
        part = best_time(lambda: np.partition(x, k - 1)[:k].sum() / k)
        srt = best_time(lambda: np.sort(x)[:k].mean())
        print(f"{n:>9} {ours * 1e6:>11.2f} {part * 1e6:>11.2f} {srt * 1e6:>11.2f} "
              f"{part / ours:>17.2f}x {srt / ours:>12.2f}x")


if __name__ == "__main__":
    main()
