"""kovalin.compare and kovalin.cvar against their peers: the specified
functions called once per candidate (or slice), a NumPy version that shares
the resampling indices, and np.partition; the speed-up on all threads; and
how much of its solo rate a pure-Python thread keeps during a long call.

Run: python bench/bench_compare.py [--quick] [--rounds R]

Every timing runs in a process of its own; the two sides of a comparison
are interleaved, round after round, and each row gives the minimum and the
median of its per-round ratios with their spread (min-max). A ratio above 1
means the first named is faster.
"""
import time

from harness import cpus, footer, header, in_child, interleaved, percent_text, ratio_text, ratios, spread, start, table

M, N, B = 8, 400, 1000


def inputs():
    import numpy as np

    rng = np.random.default_rng(0)
    incumbent = rng.standard_t(3, N)
    return incumbent + 0.1 * rng.standard_normal((M, N)), incumbent


def numpy_shared(candidates, incumbent, alpha, eta, b, seed):
    """The shared-index bootstrap in NumPy: one (B, n) index draw for all."""
    import numpy as np

    n = incumbent.size
    k = int(np.ceil(alpha * n))
    idx = np.random.default_rng(seed).integers(0, n, size=(b, n))
    tail = lambda x: np.partition(x[idx], k - 1, axis=1)[:, :k].mean(axis=1)  # noqa: E731
    base = tail(incumbent)
    return [np.quantile(tail(c) - base, eta) for c in candidates]


def case(name):
    """One timing, in seconds: the best of a few repetitions."""
    import numpy as np

    import _kovalin
    import kovalin

    candidates, incumbent = inputs()
    calls = {
        "compare": lambda: kovalin.compare(candidates, incumbent, alpha=0.1, n_resamples=B, rng=1),
        "specified x8": lambda: [_kovalin.paired_percentile_bootstrap_lci_fast(c, incumbent, 0.1, 0.05, B, 1)
                                 for c in candidates],
        "numpy shared": lambda: numpy_shared(candidates, incumbent, 0.1, 0.05, B, 1),
        "specified large": lambda: _kovalin.paired_percentile_bootstrap_lci_fast(
            big, big[::-1].copy(), 0.1, 0.05, 1000, 1),
        "cvar axis 1": lambda: kovalin.cvar(rows, 0.1, axis=1),
        "specified cvar x9": lambda: [_kovalin.lower_tail_cvar_empirical_fast(r, 0.1) for r in rows],
        "np.partition": lambda: np.partition(rows, 39, axis=1)[:, :40].mean(axis=1),
    }
    big = np.random.default_rng(1).standard_normal(10**5)
    rows = np.random.default_rng(2).standard_normal((9, 400))
    call = calls[name]
    call()
    repeat = 3 if name == "specified large" else (200 if "cvar" in name or "partition" in name else 20)
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def python_rate_during(call_name, threads):
    """Pure-Python iterations per second of a second thread, alone and while
    the main thread runs `call_name` for about a second."""
    import threading

    import _kovalin
    import kovalin

    candidates, incumbent = inputs()
    heavy = {
        "compare": lambda: kovalin.compare(candidates, incumbent, alpha=0.1, n_resamples=B * 60, rng=1),
        "specified x8": lambda: [_kovalin.paired_percentile_bootstrap_lci_fast(c, incumbent, 0.1, 0.05, B * 60, 1)
                                 for c in candidates],
    }[call_name]
    kovalin.set_num_threads(threads)

    def spin(done, out):
        count, start = 0, time.perf_counter()
        while not done.is_set():
            count += 1
        out.append(count / (time.perf_counter() - start))

    def rate(main_work):
        out, done = [], threading.Event()
        thread = threading.Thread(target=spin, args=(done, out))
        thread.start()
        main_work()
        done.set()
        thread.join()
        return out[0]

    solo = rate(lambda: time.sleep(1.0))
    return rate(heavy) / solo


def measure(spec):
    if spec["kind"] == "rate":
        return python_rate_during(spec["call"], spec["threads"])
    return case(spec["call"])


def main():
    options = start(__doc__, measure, default_rounds=7, quick="the same cases")
    all_threads = cpus()
    header(options.rounds, f"m = {M} candidates, n = {N}, B = {B}. In each row the first named plays kovalin's "
           "part: a ratio is the second's time over the first's.")
    pairs = [
        ("`compare` against 8 calls of the specified bootstrap (same seed), one thread",
         ("compare", 1), ("specified x8", 1)),
        ("`compare` against a NumPy bootstrap sharing the indices, one thread", ("compare", 1), ("numpy shared", 1)),
        (f"`compare` on {all_threads} threads against one", ("compare", all_threads), ("compare", 1)),
        (f"the specified bootstrap, n = 10^5, B = 1000, on {all_threads} threads against one",
         ("specified large", all_threads), ("specified large", 1)),
        ("`cvar(x, 0.1, axis=1)` of a (9, 400) array against 9 calls of `lower_tail_cvar_empirical_fast`",
         ("cvar axis 1", 1), ("specified cvar x9", 1)),
        ("the same against `np.partition(x, 39, axis=1)[:, :40].mean(axis=1)`", ("cvar axis 1", 1),
         ("np.partition", 1)),
    ]
    rows, medians = [], {}
    for label, first, second in pairs:
        times = interleaved({"first": ({"kind": "time", "call": first[0]}, first[1]),
                             "second": ({"kind": "time", "call": second[0]}, second[1])}, options.rounds)
        per_round = ratios(times["second"], times["first"])
        medians[first[0], first[1]] = spread(per_round)[1]
        rows.append([label, ratio_text(per_round)])
    table(["comparison", "ratio"], rows)
    print(f"The speed-up of `compare` is {medians['compare', all_threads] / medians['specified large', all_threads]:.2f} "
          "of the large call's (medians).\n")
    workers = max(all_threads - 1, 1)
    table([f"a pure-Python thread's rate, against its solo rate, while the main thread runs on {workers} workers",
           "rate"],
          [[call, percent_text([in_child({"kind": "rate", "call": call, "threads": workers}, workers)
                                for _ in range(options.rounds)])] for call in ("compare", "specified x8")])
    footer()


if __name__ == "__main__":
    main()
