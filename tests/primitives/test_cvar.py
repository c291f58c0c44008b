import math

import numpy as np
import pytest

import _kovalin
import kovalin
from support import floats, from_hex, load_vectors, to_hex

cvar = _kovalin.lower_tail_cvar_empirical_fast
inf, nan = math.inf, math.nan


def bits(x):
    return to_hex(x)


@pytest.mark.parametrize("case", load_vectors("tail_mean.jsonl"), ids=lambda c: c["kind"])
def test_reference_vectors(case):
    samples = floats(case["samples"])
    before = samples.copy()
    assert bits(cvar(samples, from_hex(case["alpha"]))) == case["expected"]
    assert np.array_equal(samples.view(np.uint64), before.view(np.uint64))  # never written


@pytest.mark.parametrize(
    "samples, alpha, expected",
    [
        ([-0.0, -0.0, -0.0], 0.5, -0.0),
        ([0.0, -0.0, 1.0], 0.1, 0.0),
        ([-0.0, 0.0, 1.0], 0.1, -0.0),
        ([0.3, 0.2, 0.1], 1.0, 0.20000000000000004),
        ([1e16, -1e16, 1.0], 1.0, 0.0),
        ([0.3, 0.2, 0.1, 5.0], 0.75, 0.20000000000000004),
        ([-0.0], 0.5, -0.0),
        ([inf], 1.0, inf),
        ([-inf, inf], 1.0, nan),
        ([1.7e308, 1.7e308], 1.0, inf),
        ([nan], 1.0, nan),
        ([nan], nan, nan),
        ([5.0, 3.0, 4.0], 0.0, 3.0),
        ([5.0, 3.0, 4.0], -0.0, 3.0),
        ([5.0, 3.0, 4.0], -inf, 3.0),
        ([5.0, 3.0, 4.0], nan, 3.0),
        ([5.0, 3.0, 4.0], 1e-300, 3.0),
        ([5.0, 3.0, 4.0], 0.5, 3.5),
        (list(range(100, 0, -1)), 0.07, 4.5),  # k = 8, not 7
    ],
)
def test_edge_cases(samples, alpha, expected):
    result = cvar(np.array(samples, dtype=np.float64), alpha)
    assert type(result) is float
    assert bits(result) == bits(expected) or (math.isnan(expected) and math.isnan(result))


@pytest.mark.parametrize(
    "samples, alpha, message",
    [
        ([1.0, 2.0, 3.0, 4.0, 5.0], 1.0000000000000002, "selection position 5 is out of range for a sequence of length 5"),
        ([1.0, 2.0], inf, "selection position 18446744073709551614 is out of range for a sequence of length 2"),
        ([1.0, 2.0], 1e300, "selection position 18446744073709551614 is out of range for a sequence of length 2"),
        ([1.0, 2.0], 1.5, "selection position 2 is out of range for a sequence of length 2"),
        ([1.0, nan], 0.5, "bad optional access"),
        ([nan, 1.0], 1.0, "bad optional access"),
        (list(range(40)) + [nan], 0.3, "bad optional access"),
    ],
)
def test_faults(NativeFault, samples, alpha, message):
    a = np.array(samples, dtype=np.float64)
    before = a.copy()
    with pytest.raises(NativeFault) as info:
        cvar(a, alpha)
    assert str(info.value) == message
    np.testing.assert_array_equal(a, before)


@pytest.mark.parametrize(
    "samples",
    [np.arange(10.0)[::2], np.arange(10.0)[::-1], np.ones((4, 4))[:, 0]],
)
def test_not_contiguous(samples):
    with pytest.raises(TypeError) as info:
        cvar(samples, 0.5)
    assert str(info.value) == "The given array is not contiguous"


@pytest.mark.parametrize("samples", [np.array([]), np.arange(10.0)[::3][:0]])
def test_empty(samples):
    with pytest.raises(ValueError) as info:
        cvar(samples, 0.5)
    assert str(info.value) == "Samples array cannot be empty."


def test_single_element_views_are_contiguous():
    assert cvar(np.arange(10.0)[3:4], 0.5) == 3.0
    assert cvar(np.arange(10.0)[::-5][:1], 0.5) == 9.0


@pytest.mark.parametrize("n", [17, 100, 1000, 10_007, 200_000])
@pytest.mark.parametrize("alpha", [0.01, 0.05, 0.5, 0.99])
def test_selects_the_k_smallest(n, alpha):
    rng = np.random.default_rng(n)
    x = rng.standard_normal(n)
    x[::7] = x[3]  # runs of equal values
    k = max(math.ceil(alpha * n), 1)
    expected = np.sort(x)[:k].sum() / k
    assert cvar(x, alpha) == pytest.approx(expected, rel=1e-12, abs=1e-12)


@pytest.mark.parametrize("samples, axis", [
    (np.random.default_rng(4).standard_normal((3, 50)), -1),
    (np.random.default_rng(5).standard_normal((20, 2, 3)), (0, 2)),
    (np.array([0.0, -0.0, 1.0, -1.0]), None),
    (np.arange(7, dtype=np.uint8), -1),
])
def test_the_upper_tail_is_minus_the_lower_tail_of_minus_the_samples(samples, axis):
    upper = kovalin.cvar(samples, 0.3, axis=axis, tail="upper")
    expected = -kovalin.cvar(-np.asarray(samples, dtype=np.float64), 0.3, axis=axis)
    assert np.asarray(upper).tobytes() == np.asarray(expected).tobytes()
    with pytest.raises(ValueError, match="tail must be"):
        kovalin.cvar(samples, 0.3, tail="top")
