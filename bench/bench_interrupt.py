"""How soon Ctrl-C ends a long call: the time from SIGINT to the
KeyboardInterrupt, for bootstraps of n = 100, 10^4, 10^6 and 10^7 samples
and for the CVaR of 10^7 samples, each in a fresh process, several rounds.

Run: python bench/bench_interrupt.py [--quick] [--rounds R]
Prints, per case, the minimum, median and maximum latency in milliseconds.
"""
import signal
import subprocess
import sys
import textwrap
import time

from harness import footer, header, spread, start, table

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
    args = start(__doc__, None, default_rounds=7, quick="without the bootstrap of 10^7")
    rounds = args.rounds
    cases = [(100, "bootstrap"), (10**4, "bootstrap"), (10**6, "bootstrap"), (10**7, "cvar")]
    if not args.quick:
        cases.insert(3, (10**7, "bootstrap"))
    header(rounds, "Each round runs in a fresh process; latency from SIGINT to KeyboardInterrupt.", timings=False)
    rows = []
    for n, what in cases:
        # The signal lands at a different point of the work in each round.
        times = [latency(n, what, 0.3 + 0.037 * r) * 1000 for r in range(rounds)]
        rows.append([f"{what}, n = 10^{len(str(n)) - 1}"] + [f"{t:.1f} ms" for t in spread(times)])
    table(["call", "min", "median", "max"], rows)
    footer()


if __name__ == "__main__":
    main()
