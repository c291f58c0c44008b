"""Huge requests work or fail with the specified exception; none aborts."""
import textwrap

import numpy as np
import pytest

import _kovalin
from support import SANITIZED
from support import run_python

big = pytest.mark.skipif(SANITIZED, reason="too slow under a sanitizer")


@big
def test_hundred_million_samples():
    x = np.arange(10**8, 0, -1, dtype=np.float64)
    assert _kovalin.lower_tail_cvar_empirical_fast(x, 1e-7) == 5.5  # the ten smallest: 1..10
    lci, d = _kovalin.paired_percentile_bootstrap_lci_fast(x, x, 1e-7, 0.5, 1)
    assert (lci, d) == (0.0, [0.0])


@pytest.mark.skipif(SANITIZED, reason="the sanitizers reserve more address space than the limit")
def test_lowered_address_space_limit():
    code = textwrap.dedent(
        """
        import resource
        import numpy as np, _kovalin
        x = np.ones(30_000_000)  # 240 MB, made before the limit
        one = np.ones(3)
        _kovalin.paired_percentile_bootstrap_lci_fast(one, one, 0.5, 0.5, 64)  # workers exist
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
        calls = {
            "cvar working copy": lambda: _kovalin.lower_tail_cvar_empirical_fast(x, 0.5),
            "replicate resamples": lambda: _kovalin.paired_percentile_bootstrap_lci_fast(x, x, 0.5, 0.5, 4),
            "differences": lambda: _kovalin.paired_percentile_bootstrap_lci_fast(one, one, 0.5, 0.5, 10**8),
            "points output": lambda: _kovalin.generate_batched_points_fast(
                np.ones(1000), np.ones((1000, 1000)), np.ones(1000), np.ones((1000, 1000))),
        }
        for name, call in calls.items():
            try:
                call()
                print(name, "worked")
            except MemoryError:
                print(name, "MemoryError")
            except BaseException as e:
                print(name, type(e).__name__)
        print(_kovalin.lower_tail_cvar_empirical_fast(one, 0.5))
        """
    )
    run = run_python(code, check=False, timeout=300, KOVALIN_NUM_THREADS="4")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[-1] == "1.0"  # the module still works
    for line in lines[:-1]:
        assert line.endswith(("MemoryError", "NativeFault", "worked")), line
    assert sum(line.endswith("MemoryError") for line in lines) >= 3
