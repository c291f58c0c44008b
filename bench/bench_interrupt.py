"""How soon Ctrl-C ends a long call: the time from SIGINT to the
KeyboardInterrupt, for bootstraps of n = 100, 10^4, 10^6 and 10^7 samples
and for the CVaR of 10^7 samples, each in a fresh process, several rounds.

Run: python bench/bench_interrupt.py [--quick] [--rounds R]
Prints, per case, the minimum, median and maximum latency in milliseconds.
"""
import argparse
import os
import signal
import subprocess
import sys
import textwrap
import time

CHILD = """
import signal, sys
import numpy as np, _kovalin
signal.signal(signal.SIGINT, signal.default_int_handler)
n, what = int(sys.argv[1]), sys.argv[2]
z = np.random.default_rng(1).standard_normal(n)
zp = z[::-1].copy()
print("ready", flush=True)
try:
    for _ in range(10**6):
        if what == "cvar":
            _kovalin.lower_tail_cvar_empirical_fast(z, 0.5)
        else:
            _kovalin.paired_percentile_bootstrap_lci_fast(z, zp, 0.1, 0.05, 10**9 // n if n < 10**4 else 10**4, 1)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def latency(n, what, delay):
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD), str(n), what],
                            stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(delay)
        sent = time.perf_counter()
        proc.send_signal(signal.SIGINT)
        assert proc.stdout.readline().strip() == "interrupted"
        return time.perf_counter() - sent
    finally:
        proc.kill()
        proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer cases and rounds")
    parser.add_argument("--rounds", type=int, default=None, help="rounds per case (default 7, 3 with --quick)")
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 7)
    cases = [(100, "bootstrap"), (10**4, "bootstrap"), (10**6, "bootstrap"), (10**7, "cvar")]
    if not args.quick:
        cases.insert(3, (10**7, "bootstrap"))
    print(f"{os.cpu_count()} CPUs, {len(os.sched_getaffinity(0))} usable; {rounds} rounds per case")
    print(f"{'call':>22} {'min ms':>8} {'median':>8} {'max':>8}")
    for n, what in cases:
        # The signal lands at a different point of the work in each round.
        times = sorted(latency(n, what, 0.3 + 0.037 * r) * 1000 for r in range(rounds))
        print(f"{what + ' n=' + format(n, '.0e'):>22} {times[0]:8.1f} {times[len(times) // 2]:8.1f} {times[-1]:8.1f}")


if __name__ == "__main__":
    main()
