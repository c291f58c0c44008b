"""What the benchmarks share: one command line (--quick, --rounds, --help),
the machine's description, and measurements taken in processes of their own,
the contenders of a case interleaved round after round and summarised by
their minimum, median and spread.

A script calls start(doc, measure) first. In a child (the hidden --child
SPEC), that prints measure(SPEC) as JSON and exits; otherwise it returns the
options and the script's own report runs, calling interleaved() for its
figures.
"""
import argparse
import json
import os
import platform
import subprocess
import sys
import time
import timeit

# OpenBLAS's idle threads spin and take cores from the threads measured;
# nothing measured here uses BLAS. Children inherit it.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def start(doc, measure, default_rounds=5, quick="fewer cases and smaller sizes", extra=()):
    """`extra`: a script's own options, as (flag, metavar, help) triples."""
    parser = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help=f"{quick}, 3 rounds")
    for flag, metavar, text in extra:
        parser.add_argument(flag, metavar=metavar, help=text)
    parser.add_argument("--rounds", type=int, default=None,
                        help=f"rounds of every case (default {default_rounds}, 3 with --quick)")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.child is not None:
        print(json.dumps(measure(json.loads(options.child))))
        sys.exit(0)
    if options.rounds is None:
        options.rounds = 3 if options.quick else default_rounds
    if options.rounds < 1:
        parser.error("--rounds must be at least 1")
    return options


def best(fn, repeat):
    """The shortest of `repeat` timings of fn(), in seconds."""
    times = []
    for _ in range(repeat):
        start_time = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start_time)
    return min(times)


def best_per_call(fn, min_total=0.2, repeat=7):
    """The shortest per-call time of fn() over `repeat` loops, each long
    enough (about min_total / 10) for the clock's resolution not to matter."""
    number = 1
    while timeit.timeit(fn, number=number) < min_total / 10:
        number *= 2
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def cpus():
    return len(os.sched_getaffinity(0))


def in_child(spec, threads=None, python=None):
    """measure(spec) of the running script, in a fresh process; `threads`
    sets KOVALIN_NUM_THREADS there (the pool size is read once per process);
    `python`, another environment's interpreter (another kovalin build)."""
    env = dict(os.environ)
    if threads is not None:
        env["KOVALIN_NUM_THREADS"] = str(threads)
    result = subprocess.run([python or sys.executable, sys.argv[0], "--child", json.dumps(spec)],
                            env=env, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"a measurement failed: {spec}, {threads} threads\n{result.stderr}")
    return json.loads(result.stdout)


def interleaved(contenders, rounds):
    """{name: [one measurement per round]} for contenders {name: (spec,
    threads[, python])}: every round measures each once, each in a process of its own,
    in turn (the order reversed every other round, so neither side always
    goes first)."""
    values = {name: [] for name in contenders}
    order = list(contenders)
    for r in range(rounds):
        for name in order if r % 2 == 0 else reversed(order):
            values[name].append(in_child(*contenders[name]))
    return values


def spread(values):
    """(minimum, median, maximum); the lower median for an even count."""
    values = sorted(values)
    return values[0], values[(len(values) - 1) // 2], values[-1]


def ratios(slower, faster):
    """Per-round ratios slower[r] / faster[r] (above 1: `faster` is faster)."""
    return [s / f for s, f in zip(slower, faster)]


def ratio_text(values):
    low, mid, high = spread(values)
    return f"{low:.2f}x, median {mid:.2f}x ({low:.2f}-{high:.2f})"


def time_text(seconds):
    low, mid, high = spread(seconds)
    scale, unit = next((s, u) for s, u in ((1, "s"), (1e-3, "ms"), (1e-6, "us")) if low >= s or u == "us")
    low, mid, high = (_digits(v / scale) for v in (low, mid, high))
    return f"{low} {unit}, median {mid} ({low}-{high})"


def _digits(value):
    return f"{value:.3g}" if value < 1000 else f"{value:.0f}"


def percent_text(values):
    low, mid, high = spread(values)
    return f"{low:.0%}, median {mid:.0%} ({low:.0%}-{high:.0%})"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def numpy_simd():
    """NumPy's own SIMD targets in force (its kernels dispatch on them too)."""
    try:
        from numpy._core import _multiarray_umath as umath
    except ImportError:  # NumPy 1.26
        from numpy.core import _multiarray_umath as umath
    found = [name for name in umath.__cpu_dispatch__ if umath.__cpu_features__.get(name)]
    limited = os.environ.get("NPY_DISABLE_CPU_FEATURES")
    return (" ".join(umath.__cpu_baseline__ + found)
            + (f" (NPY_DISABLE_CPU_FEATURES={limited})" if limited else ""))


def header(rounds, about="", timings=True):
    """The machine, the versions and how the figures were taken."""
    import numpy as np

    from kovalin import _api

    print(f"{cpu_model()}, {cpus()} usable CPUs ({os.cpu_count()} online); Python {platform.python_version()}, "
          f"NumPy {np.__version__}; {rounds} round{'s' if rounds != 1 else ''}")
    forced = os.environ.get("KOVALIN_ISA")
    print(f"kovalin's selection path: {_api.selection_path()}"
          f"{' (forced by KOVALIN_ISA)' if forced else ' (the best this processor has; KOVALIN_ISA forces one)'}"
          f"; NumPy's SIMD targets: {numpy_simd()}")
    if timings:
        print("Every timing runs in a process of its own, the contenders of a case one after the other in every "
              "round.\nTimes and ratios: minimum, median (spread of the rounds, min-max). A ratio is the other's "
              "time over kovalin's in the same round; above 1: kovalin is faster.")
    if about:
        print(about)
    print()


def table(columns, rows):
    """A Markdown table: the first column left-aligned, the others right."""
    print("| " + " | ".join(columns) + " |")
    print("|" + "|".join([":---"] + ["---:"] * (len(columns) - 1)) + "|")
    for row in rows:
        print("| " + " | ".join(str(cell) for cell in row) + " |")
    print()


def footer():
    print("command: python " + " ".join([os.path.relpath(sys.argv[0])] + sys.argv[1:]))
