"""The machine's ceiling for throughput-bound code: how much faster N
processes get through N times the work of one, each running several
independent multiply chains over an array that stays in L1 (no memory
traffic, no shared state). The pool's speed-ups in bench_bootstrap.py and
bench_points.py are bounded by this figure on the same machine.

Run: python bench/bench_ceiling.py [--quick] [--rounds R]
"""
import multiprocessing
import time

from harness import cpus, footer, header, ratio_text, start


def chains(steps, results, go):
    import numpy as np

    a = np.full(512, 1.0000001)  # 4 KiB: eight independent vector chains per ufunc call
    b = np.full(512, 0.9999999)
    go.wait()
    begin = time.perf_counter()
    for _ in range(steps):
        np.multiply(a, b, out=a)
        np.multiply(a, b, out=b)
    results.put(time.perf_counter() - begin)


def run(processes, steps):
    """The time the slowest of `processes` processes takes for `steps` steps, all started together."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    go = context.Barrier(processes + 1)
    workers = [context.Process(target=chains, args=(steps, results, go)) for _ in range(processes)]
    for w in workers:
        w.start()
    go.wait()
    times = [results.get() for _ in workers]
    for w in workers:
        w.join()
    return max(times)


def main():
    options = start(__doc__, None)
    steps = 20_000 if options.quick else 100_000
    n = cpus()
    header(options.rounds, f"Each round: one process, then {n} processes each doing the same work; the "
           f"ceiling is {n} times the one process's time over the {n} processes' time.", timings=False)
    ceilings = [n * run(1, steps) / run(n, steps) for _ in range(options.rounds)]
    print(f"throughput ceiling on {n} CPUs: {ratio_text(ceilings)}\n")
    footer()


if __name__ == "__main__":
    main()
