"""The vector paths: KOVALIN_ISA forces one, refuses what it does not know
or the processor lacks, and every path this processor has gives the same
bits as the scalar one: the selection's, and the CMA-ES kernels' (the
sampling transform, the update and the eigendecomposition)."""
import pytest

from support import run_python

PATHS = ("scalar", "avx2", "avx512")

# CVaRs and bootstrap limits over sizes on both sides of the block step's
# threshold and past a look for Ctrl-C (2**18 values), with ties and signed
# zeros, as hex.
BITS = """
import numpy as np, _kovalin, kovalin
from kovalin import _api
rng = np.random.default_rng(3)
out = [_api.selection_path()]
for n in (2, 127, 128, 129, 1000, 10_007, 3 * 2**18 + 5):
    for kind in ("normal", "ties", "zeros"):
        x = {"normal": rng.standard_normal(n), "ties": rng.integers(-4, 5, n) * 0.5,
             "zeros": np.where(rng.integers(0, 2, n) == 1, 0.0, -0.0)}[kind]
        for alpha in (0.01, 0.1, 0.5, 1.0):
            out.append(_kovalin.lower_tail_cvar_empirical_fast(x, alpha).hex())
y = rng.standard_normal((3, 2000))
c = kovalin.compare(y[:2], y[2], alpha=0.1, n_resamples=999, rng=4)
out += [v.hex() for v in np.concatenate([c.lci, c.uci])]
lci, differences = _kovalin.paired_percentile_bootstrap_lci_fast(y[0, :100], y[1, :100], 0.1, 0.05, 1000, 9)
out += [lci.hex(), np.asarray(differences).tobytes().hex()]
# Ties and zeros of both signs, tails on both sides of half the resample.
t = np.where(rng.integers(0, 3, 1000) == 0, -0.0, rng.integers(-2, 3, 1000) * 0.5)
for alpha in (0.05, 0.3, 0.6):
    lci, differences = _kovalin.paired_percentile_bootstrap_lci_fast(t, t[::-1].copy(), alpha, 0.05, 200, 11)
    out += [lci.hex(), np.asarray(differences).tobytes().hex()]
# The CMA kernels: a covariance far from the identity, decomposed anew.
d, lam = 37, 24
# No BLAS on the way in: every input the same bits in every process.
B = np.ascontiguousarray(_api.orthonormal_rows(rng.standard_normal((d, d))).T)
D = np.sort(rng.uniform(0.5, 2.0, d))
C = np.einsum("ik,k,jk->ij", B, D * D, B, optimize=False)
C = (C + C.T) / 2
words = np.array([1, 2, 3, 5], dtype=np.uint64)
z, x, _ = _api.cma_sample(np.zeros(d), 0.3, B, D, words, lam)
order = np.argsort(x.sum(axis=1)).astype(np.uint64)
weights, *scalars = _api.cma_parameters(d, lam)
packed = np.concatenate([scalars, weights])
state = _api.cma_update(np.zeros(d), 0.3, C, B, D, np.zeros(d), np.zeros(d), z, order, 3, True, packed)
out += [x.tobytes().hex()] + [np.asarray(v).tobytes().hex() for v in state]
print(" ".join(out))
"""


def available():
    found = []
    for path in PATHS:
        run = run_python("import kovalin", check=False, KOVALIN_ISA=path)
        if run.returncode == 0:
            found.append(path)
        else:
            assert "this processor has no" in run.stderr
    return found


def test_every_path_this_processor_has_gives_the_scalar_bits():
    paths = available()
    results = {path: run_python(BITS, KOVALIN_ISA=path, timeout=300).stdout.split() for path in paths}
    assert all(result[0] == path for path, result in results.items())
    scalar = results["scalar"][1:]
    for path in paths:
        assert results[path][1:] == scalar, path
    if len(paths) == 1:
        pytest.skip("this processor has no vector path: only the scalar one was run")


@pytest.mark.parametrize("value, message", [
    ("sse", "KOVALIN_ISA must be scalar, avx2 or avx512"),
    ("AVX2", "KOVALIN_ISA must be scalar, avx2 or avx512"),
])
def test_an_unknown_path_is_refused_at_import(value, message):
    run = run_python("import _kovalin", check=False, KOVALIN_ISA=value)
    assert run.returncode != 0 and "ImportError" in run.stderr and message in run.stderr


def test_unset_or_empty_takes_the_best_path():
    best = [path for path in PATHS if path in available()][-1]
    for environment in ({}, {"KOVALIN_ISA": ""}):
        code = "from kovalin import _api; print(_api.selection_path())"
        assert run_python(code, **environment).stdout.strip() == best


def test_the_paths_found_are_the_ones_the_kernel_lists():
    # The processor's own report, as the operating system enables it: a
    # compiler runtime whose feature check answers nothing would leave every
    # machine on the scalar path without any other test noticing.
    try:
        with open("/proc/cpuinfo") as info:
            flags = next(line for line in info if line.startswith("flags")).split(":", 1)[1].split()
    except (OSError, StopIteration):
        pytest.skip("no /proc/cpuinfo flags to compare with")
    listed = ["scalar"]
    if {"avx2", "popcnt", "bmi2"} <= set(flags):
        listed.append("avx2")
        if {"avx512f", "avx512vl"} <= set(flags):
            listed.append("avx512")
    assert available() == listed
