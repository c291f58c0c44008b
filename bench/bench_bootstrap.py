"""Paired percentile bootstrap: kovalin's paired_percentile_bootstrap_lci_fast
on one and on all threads, against a vectorised NumPy implementation of the
same bootstrap and against scipy.stats.bootstrap (paired, percentile, one
sided), alpha = 0.1, eta = 0.05; then the time of small calls (B = 1, n = 1)
back to back and after the workers have been idle.

Run: python bench/bench_bootstrap.py [--quick] [--rounds R]

Columns: "of the minima" is NumPy's least time over kovalin's least time on
one thread, over all rounds; "speed-up" is kovalin's time on one thread
over its time on all threads in the same round; "per thread" is its median
divided by the number of threads (1.00 would be perfect scaling;
bench_ceiling.py gives the machine's own ceiling).
"""
import math
import time

from harness import (best, cpus, footer, header, interleaved, ratio_text, ratios, spread, start, table,
                     time_text)

ALPHA, ETA = 0.1, 0.05


def samples(n):
    import numpy as np

    rng = np.random.default_rng(n)
    z_p = rng.standard_normal(n)
    return z_p + 0.1 + 0.5 * rng.standard_normal(n), z_p


def repeats(B, n):
    return max(3, min(50, int(2e7 // (B * n))))


def numpy_bootstrap(z_c, z_p, B, rng):
    import numpy as np

    n = len(z_c)
    k = max(math.ceil(ALPHA * n), 1)
    idx = rng.integers(0, n, size=(B, n))
    tail_c = np.partition(np.take(z_c, idx), k - 1, axis=1)[:, :k].mean(axis=1)
    tail_p = np.partition(np.take(z_p, idx), k - 1, axis=1)[:, :k].mean(axis=1)
    return np.quantile(tail_c - tail_p, ETA)


def cvar_statistic(x, axis=-1):
    import numpy as np

    n = x.shape[axis]
    k = max(math.ceil(ALPHA * n), 1)
    return np.partition(x, k - 1, axis=axis).take(range(k), axis=axis).mean(axis=axis)


def scipy_bootstrap(z_c, z_p, B):
    from scipy import stats

    stat = lambda x, y, axis=-1: cvar_statistic(x, axis) - cvar_statistic(y, axis)  # noqa: E731
    return stats.bootstrap((z_c, z_p), stat, paired=True, vectorized=True, n_resamples=B,
                           method="percentile", alternative="greater", confidence_level=1 - ETA,
                           batch=max(1, int(2e7 // len(z_c))), random_state=1).confidence_interval.low


def small_calls():
    """Seconds per small call: back to back, and after 1 ms and 100 ms idle (medians)."""
    import _kovalin
    import numpy as np

    one = np.array([1.0])
    call = lambda: _kovalin.paired_percentile_bootstrap_lci_fast(one, one, ALPHA, ETA, 1)  # noqa: E731
    call()
    out = {"back to back": best(lambda: [call() for _ in range(1000)], 5) / 1000}
    # The workers watch for work a little while after a call, then sleep,
    # and waking them costs more than a small call.
    for idle in (0.001, 0.1):
        times = []
        for _ in range(10 if idle > 0.01 else 200):
            time.sleep(idle)
            begin = time.perf_counter()
            call()
            times.append(time.perf_counter() - begin)
        out[f"after {idle * 1e3:g} ms idle"] = sorted(times)[len(times) // 2]
    return out


def measure(spec):
    import numpy as np

    if spec["who"] == "small calls":
        return small_calls()
    B, n = spec["B"], spec["n"]
    z_c, z_p = samples(n)
    if spec["who"] == "kovalin":
        import _kovalin

        return best(lambda: _kovalin.paired_percentile_bootstrap_lci_fast(z_c, z_p, ALPHA, ETA, B, 1), repeats(B, n))
    rng = np.random.default_rng(3)
    call = {"NumPy": lambda: numpy_bootstrap(z_c, z_p, B, rng),
            "SciPy": lambda: scipy_bootstrap(z_c, z_p, B)}[spec["who"]]
    return best(call, max(1, repeats(B, n) // 3))


def main():
    options = start(__doc__, measure)
    try:
        import scipy  # noqa: F401
    except ImportError:
        raise SystemExit("bench_bootstrap.py compares with SciPy: pip install '.[bench]'") from None
    all_threads = cpus()
    header(options.rounds, f"alpha = {ALPHA}, eta = {ETA}; a time is the best of several calls in its process.")
    cases = [(1000, 100), (10_000, 1000)] if options.quick else [(1000, 100), (10_000, 1000), (1000, 100_000)]
    rows, speedups = [], {}
    for B, n in cases:
        case = {"B": B, "n": n}
        times = interleaved({"1": (dict(case, who="kovalin"), 1),
                             "all": (dict(case, who="kovalin"), all_threads),
                             "NumPy": (dict(case, who="NumPy"), 1),
                             "SciPy": (dict(case, who="SciPy"), 1)}, options.rounds)
        speedup = ratios(times["1"], times["all"])
        speedups[B, n] = spread(speedup)[1]
        rows.append([f"{B:,}", f"{n:,}", time_text(times["1"]), time_text(times["NumPy"]),
                     ratio_text(ratios(times["NumPy"], times["1"])), f"{min(times['NumPy']) / min(times['1']):.2f}x",
                     ratio_text(ratios(times["SciPy"], times["1"])), time_text(times["all"]), ratio_text(speedup),
                     f"{speedups[B, n] / all_threads:.2f}"])
    print(f"kovalin on 1 thread against NumPy and SciPy (one thread each), and kovalin on {all_threads} threads:\n")
    table(["B", "n", "kovalin, 1 thread", "NumPy", "NumPy / kovalin", "of the minima", "SciPy / kovalin",
           f"kovalin, {all_threads} threads",
           "speed-up", "per thread"], rows)
    small, large = speedups[cases[0]], speedups[cases[-1]]
    print(f"The small case {cases[0]} reaches {small / large:.2f} of the large case's median speed-up.\n")

    calls = interleaved({"1": ({"who": "small calls"}, 1), "all": ({"who": "small calls"}, all_threads)},
                        options.rounds)
    table(["small calls (B = 1, n = 1)", "1 thread", f"{all_threads} threads"],
          [[what, time_text([c[what] for c in calls["1"]]), time_text([c[what] for c in calls["all"]])]
           for what in calls["1"][0]])
    footer()


if __name__ == "__main__":
    main()
