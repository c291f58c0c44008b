"""Lower-tail CVaR: kovalin's lower_tail_cvar_empirical_fast against NumPy's
partition expression np.partition(x, k - 1)[:k].sum() / k and its sort
expression np.sort(x)[:k].mean(), alpha = 0.05, one call.

Run: python bench/bench_cvar.py [--quick] [--rounds R]
"""
import math

from harness import best_per_call, footer, header, interleaved, ratio_text, ratios, start, table, time_text

ALPHA = 0.05
CONTENDERS = ("kovalin", "partition", "sort")


def measure(spec):
    """Seconds per call of one contender on a standard normal sample of n."""
    import numpy as np

    import _kovalin

    x = np.random.default_rng(spec["n"]).standard_normal(spec["n"])
    k = max(math.ceil(ALPHA * x.size), 1)
    call = {
        "kovalin": lambda: _kovalin.lower_tail_cvar_empirical_fast(x, ALPHA),
        "partition": lambda: np.partition(x, k - 1)[:k].sum() / k,
        "sort": lambda: np.sort(x)[:k].mean(),
    }[spec["who"]]
    return best_per_call(call)


def main():
    options = start(__doc__, measure)
    header(options.rounds, f"alpha = {ALPHA}; a time is the best per-call time of 7 loops in its process.")
    rows = []
    for n in (100, 10_000) if options.quick else (100, 10_000, 1_000_000):
        times = interleaved({who: ({"n": n, "who": who}, 1) for who in CONTENDERS}, options.rounds)
        rows.append([f"{n:,}", time_text(times["kovalin"]),
                     ratio_text(ratios(times["partition"], times["kovalin"])),
                     ratio_text(ratios(times["sort"], times["kovalin"]))])
    table(["n", "kovalin", "partition / kovalin", "sort / kovalin"], rows)
    footer()


if __name__ == "__main__":
    main()
