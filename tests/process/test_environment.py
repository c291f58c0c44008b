"""The processes people run the module in: standard error captured by a
thread of the same process, floating-point settings left behind by other
libraries (Ctrl-C is test_interrupts.py's)."""
import ctypes
import platform

import numpy as np
import pytest

import _kovalin
from support import build_native, run_python

cvar = _kovalin.lower_tail_cvar_empirical_fast
boot = _kovalin.paired_percentile_bootstrap_lci_fast
points = _kovalin.generate_batched_points_fast

# Standard error on a pipe that a Python thread of the same process drains,
# as notebook kernels and test runners capture C-level output: the reader
# cannot run while a call holds the interpreter lock.
DRAINED_STDERR = """
import fcntl, os, sys, threading, time
import numpy as np, _kovalin

saved = os.dup(2)
r, w = os.pipe()
fcntl.fcntl(w, 1031, 4096)  # F_SETPIPE_SZ: one page, so that one call can fill it
os.dup2(w, 2)
captured = []
reader = threading.Thread(target=lambda: [captured.append(c) for c in iter(lambda: os.read(r, 1 << 16), b"")], daemon=True)
reader.start()

nan_samples = np.array([1.0, np.nan] * 50)
all_nan = np.full(200, np.nan)  # every replicate fails, on every worker
calls = [
    lambda: _kovalin.lower_tail_cvar_empirical_fast(nan_samples, 0.5),
    lambda: _kovalin.paired_percentile_bootstrap_lci_fast(all_nan, all_nan, 0.5, 0.5, 256),
    lambda: _kovalin.generate_batched_points_fast(np.ones(0), np.ones((0, 0)), np.ones(3), np.ones((3, 0))),
]
start = time.monotonic()
faults = 0
for call in calls:
    for _ in range(3000):
        try:
            call()
        except BaseException as e:
            faults += type(e).__name__ == "NativeFault"
elapsed = time.monotonic() - start
os.close(w)
os.dup2(saved, 2)
reader.join(10)
text = b"".join(captured).decode()
print(faults, round(elapsed, 2))
sys.stdout.write(text)
"""


def test_reports_never_wait_for_a_drained_pipe():
    run = run_python(DRAINED_STDERR, timeout=60, KOVALIN_NUM_THREADS="8", KOVALIN_BACKTRACE="1")
    first, *captured = run.stdout.split("\n")
    faults, elapsed = first.split()
    assert int(faults) == 9000
    text = "\n".join(captured)
    reports = [r for r in text.split("\nkovalin: internal failure on thread ")[1:]]
    assert reports  # some went out, whole ...
    for report in reports:
        header, message, *frames = report.split("\n")
        assert header.endswith(":") and message in ("bad optional access", "chunk_size must not be zero")
        # ... each with its backtrace, and no line of another report inside it.
        assert all("internal failure" not in f for f in frames)
    assert "KOVALIN_BACKTRACE=1 to add" not in text  # no hint when it is already set
    print("drained-pipe loop:", elapsed, "s;", len(reports), "reports went out")


def test_handlers_of_other_signals_run_after_the_call():
    # The signal arrives as a long CVaR starts; its handler runs only once
    # the call has done all its work (nothing of Python runs inside a call).
    # Ctrl-C stops calls instead (test_interrupts.py).
    code = """
    import signal, time
    import numpy as np, _kovalin
    x = np.random.default_rng(0).standard_normal(1 << 24)
    class Alpha:
        def __float__(self):
            signal.setitimer(signal.ITIMER_REAL, 0.001)
            return 0.5
    ran = []
    signal.signal(signal.SIGALRM, lambda signum, frame: ran.append(time.perf_counter()))
    def timed(alpha):
        start = time.perf_counter()
        _kovalin.lower_tail_cvar_empirical_fast(x, alpha)
        return start, time.perf_counter()
    full = min(end - start for start, end in (timed(0.5) for _ in range(3)))
    start, end = timed(Alpha())
    print(len(ran), (ran[0] - start) / full > 0.8)
    """
    assert run_python(code).stdout.split() == ["1", "True"]


FE_UPWARD = 0x800
FTZ_DAZ = 0x8040


@pytest.fixture(scope="module")
def fpu(tmp_path_factory):
    if platform.machine() not in ("x86_64", "AMD64"):
        pytest.skip("MXCSR is x86-64's")
    lib = ctypes.CDLL(str(build_native("fpu", tmp_path_factory)))
    lib.get_mxcsr.restype = ctypes.c_uint
    return lib


def computed():
    """Results computed on the calling thread (one sample, the percentile, the
    CVaR) and on the workers (several samples), on subnormal and rounding-
    sensitive data."""
    tiny = np.full((2, 3), 3e-310)  # subnormal, and so are the products
    x0 = np.array([0.0, 0.1, 0.0])
    env = np.array([[0.0, 0.3, 1e-310]] * 4)
    z = np.array([0.1, 0.2, 0.3, 1e-310, 3e-310, 0.11, 0.13])
    one = points(x0, tiny, np.array([1.0 / 3.0]), env[:1])
    many = points(x0, tiny, np.full(4, 1.0 / 3.0), env)
    return [one.tobytes(), many[:2].tobytes(), np.float64(cvar(z, 0.3)).tobytes(),
            np.float64(cvar(z, 0.9)).tobytes(),
            np.array(boot(z, z[::-1].copy(), 0.9, 1 / 3, 7, 1)[0]).tobytes()]


@pytest.mark.parametrize("kind", ["rounding upward", "flush-to-zero and denormals-are-zero"])
def test_same_bits_whatever_the_callers_environment(fpu, kind):
    libm = ctypes.CDLL("libm.so.6")
    expected = computed()
    assert expected[0] == expected[1]
    before = fpu.get_mxcsr()
    try:
        if kind == "rounding upward":
            libm.fesetround(FE_UPWARD)
        else:
            fpu.set_mxcsr(before | FTZ_DAZ)
        changed = fpu.get_mxcsr()
        got = computed()
        after = fpu.get_mxcsr()
    finally:
        libm.fesetround(0)
        fpu.set_mxcsr(before)
    assert got == expected
    assert after & ~0x3F == changed & ~0x3F  # the caller's settings, restored


def test_caller_environment_restored_after_a_failure(fpu):
    before = fpu.get_mxcsr()
    try:
        fpu.set_mxcsr(before | FTZ_DAZ)
        with pytest.raises(BaseException):
            cvar(np.array([1.0, np.nan]), 0.5)
        after = fpu.get_mxcsr()
    finally:
        fpu.set_mxcsr(before)
    assert after & FTZ_DAZ == FTZ_DAZ
