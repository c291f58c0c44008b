"""kovalin.compare and kovalin.cvar against their peers: the specified
functions called once per candidate (or slice), a NumPy version that shares
the resampling indices, and np.partition; the speed-up on all threads; and
how much of its solo rate a pure-Python thread keeps during a long call.

Run: python bench/bench_compare.py [--quick] [--rounds R]

Every timing runs in a process of its own; the cases of one comparison are
interleaved, round after round, and each prints the minimum and the median
of its per-round ratios with their spread (min-max). A ratio above 1 means
the first named is faster.
"""
import argparse
import json
import os
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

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


def child(args):
    if args.child == "rate":
        return python_rate_during(args.call, args.threads)
    return case(args.call)


def run_child(kind, call, threads):
    env = dict(os.environ, KOVALIN_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", kind, "--call", call, "--threads", str(threads)],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def interleaved(pairs, rounds):
    """{label: [ratio per round]} for pairs (label, (call, threads), (call, threads)): the
    second's time over the first's, the two measured one after the other in every round."""
    ratios = {label: [] for label, _, _ in pairs}
    for _ in range(rounds):
        for label, first, second in pairs:
            a = run_child("time", *first)
            b = run_child("time", *second)
            ratios[label].append(b / a)
    return ratios


def summary(values):
    values = sorted(values)
    return f"min {values[0]:.2f}x  median {values[len(values) // 2]:.2f}x  (spread {values[0]:.2f}-{values[-1]:.2f})"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--rounds", type=int, default=None, help="rounds (default 7, 3 with --quick)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--call", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args)))
        return
    rounds = args.rounds or (3 if args.quick else 7)
    cpus = len(os.sched_getaffinity(0))
    print(f"{cpus} usable CPUs; {rounds} rounds; m={M} candidates, n={N}, B={B}")
    ratios = interleaved([
        ("compare vs 8 specified calls, 1 thread", ("compare", 1), ("specified x8", 1)),
        ("compare vs NumPy shared indices, 1 thread", ("compare", 1), ("numpy shared", 1)),
        ("compare, all threads vs 1 thread", ("compare", cpus), ("compare", 1)),
        ("specified n=1e5 B=1000, all threads vs 1", ("specified large", cpus), ("specified large", 1)),
        ("cvar axis 1 (9, 400) vs 9 specified calls", ("cvar axis 1", 1), ("specified cvar x9", 1)),
        ("cvar axis 1 (9, 400) vs np.partition + mean", ("cvar axis 1", 1), ("np.partition", 1)),
    ], rounds)
    for label, values in ratios.items():
        print(f"{label:<46} {summary(values)}")
    small, large = sorted(ratios["compare, all threads vs 1 thread"]), sorted(ratios["specified n=1e5 B=1000, all threads vs 1"])
    print(f"{'speed-up of compare / of the large call':<46} median {small[len(small) // 2] / large[len(large) // 2]:.2f}")
    threads = max(cpus - 1, 1)
    for call in ("compare", "specified x8"):
        rates = sorted(run_child("rate", call, threads) for _ in range(rounds))
        print(f"{'Python thread rate during ' + call + f' ({threads} workers)':<46} "
              f"min {rates[0]:.0%}  median {rates[len(rates) // 2]:.0%}  (spread {rates[0]:.0%}-{rates[-1]:.0%}) of solo")


if __name__ == "__main__":
    main()
