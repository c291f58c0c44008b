"""The machine's ceiling for throughput-bound code: how much faster N
processes get through N times the work of one, each running several
independent multiply chains over an array that stays in L1 (no memory
traffic, no shared state). The pool's speed-ups in bench_bootstrap.py and
bench_points.py are bounded by this figure on the same machine.

Run: python bench/bench_ceiling.py [--quick]
"""
import multiprocessing
import os
import sys
import time

import numpy as np

ROUNDS = 20_000 if "--quick" in sys.argv else 100_000


def chains(start, go):
    a = np.full(512, 1.0000001)  # 4 KiB: eight independent vector chains per ufunc call
    b = np.full(512, 0.9999999)
    go.wait()
    begin = time.perf_counter()
    for _ in range(ROUNDS):
        np.multiply(a, b, out=a)
        np.multiply(a, b, out=b)
    start.put(time.perf_counter() - begin)


def run(processes):
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    go = context.Barrier(processes + 1)
    workers = [context.Process(target=chains, args=(results, go)) for _ in range(processes)]
    for w in workers:
        w.start()
    go.wait()
    times = [results.get() for _ in workers]
    for w in workers:
        w.join()
    return max(times)


def main():
    cores = len(os.sched_getaffinity(0))
    one = min(run(1) for _ in range(3))
    many = min(run(cores) for _ in range(3))
    print(f"{cores} CPUs: one process {one * 1e3:.0f} ms, {cores} processes {many * 1e3:.0f} ms for "
          f"{cores} times the work: throughput ceiling {cores * one / many:.2f}x")


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    main()
