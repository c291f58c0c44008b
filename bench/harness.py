"""What the benchmarks share: the best of repeated timings, and kovalin's
measurements in processes of their own, one per thread count (the pool size
is read once per process)."""
import argparse
import json
import os
import subprocess
import sys
import time


def best(fn, repeat):
    """The shortest of `repeat` timings of fn(), in seconds."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def quick():
    """Whether --quick asked for the shorter set of cases (children inherit it)."""
    return "--quick" in sys.argv[1:] or os.environ.get("KOVALIN_BENCH_QUICK") == "1"


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def kovalin_runs(script, measure):
    """With --kovalin-only, prints measure() as JSON and exits (the child's
    side). Otherwise returns (cores, {threads: measure() in a child}) for 1
    thread and for all the CPUs this process may use. --quick runs the
    shorter set of cases."""
    parser = argparse.ArgumentParser(description=sys.modules["__main__"].__doc__)
    parser.add_argument("--quick", action="store_true", help="a shorter set of cases")
    parser.add_argument("--kovalin-only", action="store_true", help=argparse.SUPPRESS)
    if parser.parse_args().quick:
        os.environ["KOVALIN_BENCH_QUICK"] = "1"
    if parser.parse_args().kovalin_only:
        print(json.dumps(measure()))
        sys.exit(0)
    cores = len(os.sched_getaffinity(0))
    runs = {}
    for threads in sorted({1, cores}):
        env = dict(os.environ, KOVALIN_NUM_THREADS=str(threads))
        result = subprocess.run([sys.executable, script, "--kovalin-only"], env=env,
                                capture_output=True, text=True, check=True)
        runs[threads] = json.loads(result.stdout)
    return cores, runs
