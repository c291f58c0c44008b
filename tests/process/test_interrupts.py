"""No Python code runs inside a call: signal handlers and the cyclic GC run
after it, Ctrl-C stops it, and programs with a second calling thread never
hang. Each scenario runs in its own interpreter with a timeout, so that a
hang fails instead of blocking the suite."""
import os
import platform
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from support import FREE_THREADED, SANITIZED
from support import answer_to_ctrl_c, child_command, run_python

pytestmark = pytest.mark.skipif(platform.system() != "Linux", reason="signals as on Linux")

PRELUDE = """
import gc, os, signal, sys, threading, time
import numpy as np, _kovalin, kovalin
boot = _kovalin.paired_percentile_bootstrap_lci_fast
points = _kovalin.generate_batched_points_fast
cvar = _kovalin.lower_tail_cvar_empirical_fast
sys.setswitchinterval(1e-5)  # other threads take the lock whenever it is offered
z = np.random.default_rng(1).standard_normal(200)
expected = boot(z, z[::-1].copy(), 0.1, 0.05, 20000, 1)

def second_thread(call, stop):
    def loop():
        while not stop.is_set():
            call()
    thread = threading.Thread(target=loop, daemon=True)
    thread.start()
    return thread
"""

# Each ends by printing "ok"; a hang is ended by the timeout.
SCENARIOS = {
    "a Python signal handler during a long bootstrap, a second thread calling": """
        signal.signal(signal.SIGALRM, lambda s, f: None)
        signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
        stop = threading.Event()
        other = second_thread(lambda: boot(z, z, 0.1, 0.05, 10, 1), stop)
        for _ in range(20):
            assert boot(z, z[::-1].copy(), 0.1, 0.05, 20000, 1) == expected
        signal.setitimer(signal.ITIMER_REAL, 0)
        stop.set(); other.join(30)
        print("ok")
    """,
    "an allocating signal handler during a long points fill, a second thread calling": """
        garbage = []
        signal.signal(signal.SIGALRM, lambda s, f: garbage.append([0] * 100))
        signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
        rng = np.random.default_rng(2)
        x0, dirs, env = rng.standard_normal(500), rng.standard_normal((40, 500)), rng.standard_normal((200, 500))
        noise = rng.standard_normal(200)
        want = points(x0, dirs, noise, env)
        stop = threading.Event()
        other = second_thread(lambda: points(x0, dirs[:2], noise[:3], env[:3]), stop)
        for _ in range(20):
            assert np.array_equal(points(x0, dirs, noise, env), want)
        signal.setitimer(signal.ITIMER_REAL, 0)
        stop.set(); other.join(30)
        print("ok")
    """,
    "a GC finalizer during a wait, two calling threads": """
        class Cycle:
            def __init__(self):
                self.me = self
            def __del__(self):
                pass
        class Alpha:
            def __float__(self):
                [[i] for i in range(20)]
                Cycle()
                return 0.1
        gc.set_threshold(10)
        def loop():
            for _ in range(60):
                assert boot(z, z[::-1].copy(), Alpha(), 0.05, 20000, 1) == expected
        threads = [threading.Thread(target=loop) for _ in range(2)]
        for t in threads: t.start()
        for t in threads: t.join(60)
        assert not any(t.is_alive() for t in threads)
        print("ok")
    """,
    "a second thread rewriting the array between its own calls": """
        signal.signal(signal.SIGALRM, lambda s, f: None)
        signal.setitimer(signal.ITIMER_REAL, 0.002, 0.002)
        # Small enough that NumPy keeps the interpreter lock while it writes.
        data, zeros = np.ones(400), np.zeros(400)
        stop = threading.Event()
        def rewrite():
            data[:] = 2.0 if data[0] == 1.0 else 1.0
            boot(zeros[:5], zeros[:5], 0.5, 0.5, 2, 1)
        other = second_thread(rewrite, stop)
        for _ in range(20):
            lci, d = boot(data, zeros, 0.5, 0.05, 20000, 1)
            assert set(d) in ({1.0}, {2.0}), sorted(set(d))[:4]
        signal.setitimer(signal.ITIMER_REAL, 0)
        stop.set(); other.join(30)
        print("ok")
    """,
    "fork() from a signal handler": """
        children = []
        def handler(s, f):
            pid = os.fork()
            if pid == 0:
                # The child runs on after the parent's call, with a pool of its own.
                os._exit(0 if boot(z, z[::-1].copy(), 0.1, 0.05, 2000, 1) == expected2 else 3)
            children.append(pid)
        expected2 = boot(z, z[::-1].copy(), 0.1, 0.05, 2000, 1)
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.01)
        assert boot(z, z[::-1].copy(), 0.1, 0.05, 20000, 1) == expected
        time.sleep(0.05)
        assert children
        for pid in children:
            assert os.waitpid(pid, 0)[1] == 0
        print("ok")
    """,
    "an argument freed while a fault unwinds, whose finalizer faults too": """
        class Samples(np.ndarray):
            def __del__(self):
                try:
                    cvar(np.array([1.0, np.nan]), 0.5)
                except kovalin.NativeFault:
                    print("finalizer fault", flush=True)
        import functools
        class Alpha:
            def __float__(self):
                call.keywords.clear()  # the call's references are now the last ones
                return 0.5
        # partial hands its own keyword dict to the call.
        call = functools.partial(boot, z_c=np.array([1.0, np.nan, 2.0]).view(Samples),
                                 z_cprime=np.ones(3), alpha=Alpha(), eta=0.5, n_bootstrap=4)
        try:
            call()
        except kovalin.NativeFault:
            print("ok")
    """,
}


# The writer can change the array in the middle of a call only where there is
# no interpreter lock to keep it out: a data race of the program's own then,
# as it is with NumPy.
GIL_ONLY = {"a second thread rewriting the array between its own calls"}


@pytest.mark.parametrize("name", [
    pytest.param(name, marks=pytest.mark.skipif(FREE_THREADED and name in GIL_ONLY,
                                                reason="needs the interpreter lock"))
    for name in SCENARIOS])
def test_no_hang_and_no_crash(name):
    run = run_python(PRELUDE + textwrap.dedent(SCENARIOS[name]), check=False, timeout=240,
                     KOVALIN_NUM_THREADS="4")
    assert run.returncode == 0, run.stderr[-3000:]
    assert run.stdout.split()[-1] == "ok", run.stdout


# Ctrl-C from outside while the main thread is inside a long call.
CTRL_C = """
import signal, sys, threading, time
import numpy as np, _kovalin
boot = _kovalin.paired_percentile_bootstrap_lci_fast
z = np.random.default_rng(2).standard_normal(%(n)d)
handled = []
def quiet(s, f):
    handled.append(s)
def raising(s, f):
    handled.append(s)
    raise RuntimeError("stopped by the handler")
signal.signal(signal.SIGINT, {"default": signal.default_int_handler, "raising": raising,
                               "quiet": quiet}["%(handler)s"])
call = lambda b: boot(z, z[::-1].copy(), 0.1, 0.05, b, 7)
expected = call(%(b)d) if "%(handler)s" == "quiet" else None
if "%(other)s" == "thread":  # a second thread calling the module as well
    threading.Thread(target=lambda: [call(10) for _ in range(10**9)], daemon=True).start()
try:
    print("ready", flush=True)
    result = call(%(b)d)
    print("returned", result == expected, len(handled), flush=True)
except BaseException as e:
    # Ctrl-C can come before the call has started, while this thread waits
    # for the lock after printing (the other thread's calls hold it): the
    # exception then has no frame of the call's lambda.
    frames, tb = [], e.__traceback__
    while tb is not None:
        frames.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    print(type(e).__name__ if "<lambda>" in frames else "early", len(handled), flush=True)
"""


def interrupt(n, b, handler, other="none", delay=0.4):
    # A signal that came before the call is the test's own race: try again,
    # waiting longer each time (a loaded machine can hold the child back
    # between its "ready" and the call for a good part of a second).
    for attempt in range(6):
        line, latency, _ = answer_to_ctrl_c(CTRL_C % {"n": n, "b": b, "handler": handler, "other": other},
                                            delay * 2**attempt)
        if not line.startswith("early"):
            break
    return line.split(), latency


@pytest.mark.parametrize("other", ["none", "thread"])
@pytest.mark.parametrize("handler, outcome", [
    ("default", ["KeyboardInterrupt", "0"]),
    ("raising", ["RuntimeError", "1"]),       # the program's own handler ran once
    ("quiet", ["returned", "True", "1"]),     # not meant to stop: the same bits as without it
])
def test_ctrl_c(handler, outcome, other):
    b = 400_000 if handler == "quiet" else 10**7
    line, latency = interrupt(2000, b, handler, other, delay=0.1)
    assert line == outcome
    if handler != "quiet" and not SANITIZED:
        assert latency < 0.5, latency


def test_ctrl_c_under_asyncio_with_a_worker_thread_calling():
    # asyncio.run's first Ctrl-C cancels the main task: the call finishes and
    # the task is cancelled at its next await, then asyncio.run raises.
    code = """
    import asyncio, numpy as np, _kovalin
    boot = _kovalin.paired_percentile_bootstrap_lci_fast
    z = np.random.default_rng(2).standard_normal(200)
    async def main():
        worker = asyncio.create_task(asyncio.to_thread(lambda: [boot(z, z, 0.1, 0.05, 10, 1) for _ in range(2000)]))
        print("ready", flush=True)
        for _ in range(100):
            boot(z, z[::-1].copy(), 0.1, 0.05, 300_000, 1)
            await asyncio.sleep(0)
        await worker
    try:
        asyncio.run(main())
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    """
    assert answer_to_ctrl_c(code, 0.3)[::2] == ("KeyboardInterrupt", 0)


def test_ctrl_c_reaches_a_child_started_where_sigint_is_ignored():
    # As under nohup: the children inherit SIGINT ignored, and restore it.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        line, _, status = answer_to_ctrl_c("""
        import numpy as np, _kovalin
        z = np.random.default_rng(2).standard_normal(200)
        print("ready", flush=True)
        try:
            _kovalin.paired_percentile_bootstrap_lci_fast(z, z[::-1].copy(), 0.1, 0.05, 10**9, 1)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
        """, 0.3)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert (line, status) == ("KeyboardInterrupt", 0)


def test_a_quiet_handler_that_changes_an_array_ends_the_call_clearly():
    code = """
    import signal, numpy as np, _kovalin
    z = np.random.default_rng(2).standard_normal(200)
    def shrink(s, f):
        z.resize(4, refcheck=False)
    signal.signal(signal.SIGINT, shrink)
    print("ready", flush=True)
    try:
        _kovalin.paired_percentile_bootstrap_lci_fast(z, np.ones(200), 0.1, 0.05, 10**8, 1)
    except RuntimeError as e:
        print(e, flush=True)
    """
    assert answer_to_ctrl_c(code, 0.3)[0] == (
        "argument 'z_c': the array's memory or shape changed while a signal handler ran during the call")


@pytest.mark.parametrize("call", [
    "cvar(x_long, 0.5)",
    "boot(z_long, z_long[::-1].copy(), 0.1, 0.05, 10**6, 1)",
    "points(np.zeros(1 << 24), np.ones((1, 1 << 24)), np.ones(1), np.ones((1, 1 << 24)))",
])
def test_ctrl_c_stops_every_long_phase(call):
    # One long selection, a few long replicates and one long row: each looks
    # for the stop as it goes instead of at its end.
    code = f"""
    import signal, time, numpy as np, _kovalin
    cvar, boot = _kovalin.lower_tail_cvar_empirical_fast, _kovalin.paired_percentile_bootstrap_lci_fast
    points = _kovalin.generate_batched_points_fast
    signal.signal(signal.SIGINT, signal.default_int_handler)
    z_long = np.random.default_rng(1).standard_normal(10**6)
    x_long = np.random.default_rng(0).standard_normal(1 << 25)
    print("ready", flush=True)
    start = time.perf_counter()
    try:
        for _ in range(1000):
            {call}
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    """
    line, latency, _ = answer_to_ctrl_c(code, 0.5)
    assert line == "KeyboardInterrupt"
    if not SANITIZED:
        assert latency < 0.5, latency


def test_ctrl_c_with_worker_threads_abandons_the_running_calls():
    code = """
    import os, signal, threading, time, numpy as np, kovalin
    signal.signal(signal.SIGINT, signal.default_int_handler)
    first = threading.Lock()
    def slow(points):
        if first.acquire(blocking=False):
            print("ready", flush=True)
        time.sleep(20)
        return np.sum(points ** 2, axis=1)
    try:
        kovalin.minimize(slow, np.zeros(2), perturbation=0.1, rng=1, workers=2, method="direct")
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    os._exit(0)  # the abandoned threads would hold the interpreter's exit until their calls end
    """
    line, latency, _ = answer_to_ctrl_c(code, 0.5)
    assert line == "KeyboardInterrupt"
    if not SANITIZED:
        assert latency < 0.5


def test_ctrl_c_stops_a_long_bootstrap():
    child = textwrap.dedent(
        """
        import hashlib, sys, time
        import numpy as np, _kovalin
        rng = np.random.default_rng(2)
        z, zp = rng.standard_normal(100), rng.standard_normal(100)
        _kovalin.paired_percentile_bootstrap_lci_fast(z, zp, 0.1, 0.05, 100)  # the pool exists
        print("ready", flush=True)
        try:
            _kovalin.paired_percentile_bootstrap_lci_fast(z, zp, 0.1, 0.05, 10**8)
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        lci, d = _kovalin.paired_percentile_bootstrap_lci_fast(z, zp, 0.1, 0.05, 5000, 3)
        print(hashlib.sha256(np.array([lci] + d).tobytes()).hexdigest(), flush=True)
        """
    )
    fresh = run_python(child.replace("10**8", "0 + 1")).stdout.split()[-1]
    env = {k: v for k, v in os.environ.items() if k not in ("KOVALIN_NUM_THREADS", "OMP_NUM_THREADS")}
    proc = subprocess.Popen(child_command(child), stdout=subprocess.PIPE, text=True, env=env)
    assert proc.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    line = proc.stdout.readline().strip()
    latency = time.monotonic() - sent
    # The rest from the same buffered reader: communicate() would read the
    # pipe itself and lose a line that readline() had already buffered.
    proc.wait(timeout=60)
    rest = proc.stdout.read().split()
    proc.stdout.close()
    assert line == "interrupted"
    assert rest == [fresh]  # the pool goes on, with the same bits as a fresh process
    print(f"Ctrl-C acted on after {latency * 1000:.0f} ms")
    if not SANITIZED:
        assert latency < 0.5


@pytest.mark.parametrize("setup, call, delay", [
    ("", """kovalin.minimize(lambda x: np.sum(x ** 2, axis=1), np.zeros(10), perturbation=0.1, rng=1,
                             max_evaluations=10**12, step_tolerance=1e-300, method="direct")""", 1.0),
    ("c, p = np.ones((8, 10000)), np.zeros(10000)",
     "kovalin.compare(c, p, alpha=0.1, n_resamples=10**6, rng=1)", 0.5),
], ids=["a search", "a long compare"])
def test_ctrl_c_stops_a_long_call_of_the_package(setup, call, delay):
    code = f"""
    import signal, numpy as np, kovalin
    signal.signal(signal.SIGINT, signal.default_int_handler)
    {setup}
    print("ready", flush=True)
    try:
        {call}
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    """
    line, latency, _ = answer_to_ctrl_c(code, delay)
    assert line == "KeyboardInterrupt"
    if not SANITIZED:
        assert latency < delay
