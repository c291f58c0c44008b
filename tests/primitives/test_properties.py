"""Property tests: every call returns what the rules give, or raises exactly
the exception class and message they give; nothing else escapes."""
import math

import numpy as np
import pytest
from hypothesis import HealthCheck, event, example, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _kovalin
import reference
from support import native_fault, same_floats

NativeFault = native_fault()
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")  # the reference meets inf and NaN
SETTINGS = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])

special_floats = st.sampled_from([0.0, -0.0, 1.0, -1.0, math.inf, -math.inf, math.nan, 1e308, -1e308, 5e-324])
values = st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=64), special_floats,
                   st.integers(-3, 3).map(float))


def float_arrays(shape):
    return hnp.arrays(np.float64, shape, elements=values)


@st.composite
def laid_out(draw, a, wrong_rate=8):
    """`a` in one of many layouts; one time in `wrong_rate`, something else."""
    if draw(st.integers(0, wrong_rate - 1)) == 0:
        kind = draw(st.sampled_from(["dtype", "list", "scalar", "other-ndim"]))
        if kind == "dtype":
            with np.errstate(all="ignore"):
                return a.astype(draw(st.sampled_from([">f8", "<f4", "<i8", "O", "<c16"])))
        if kind == "list":
            return a.tolist()
        if kind == "scalar":
            return draw(st.sampled_from([None, 1.5, "text", np.float64(2.0)]))
        return a[..., None] if draw(st.booleans()) else np.asarray(a.sum())
    kind = draw(st.sampled_from(["plain", "plain", "strided", "reversed", "subclass", "fortran", "broadcast"]))
    if kind == "strided" and a.ndim:
        return np.repeat(a, 2, axis=0)[::2]
    if kind == "reversed" and a.ndim:
        return a[::-1]
    if kind == "subclass":
        return np.ma.masked_array(a)
    if kind == "fortran":
        return np.asfortranarray(a)
    if kind == "broadcast" and a.ndim and a.shape[0]:
        return np.broadcast_to(a[:1], a.shape)
    return a


@st.composite
def arrays(draw, ndim_choices=(1,), max_side=12):
    ndim = draw(st.sampled_from(ndim_choices))
    shape = draw(hnp.array_shapes(min_dims=ndim, max_dims=ndim, min_side=0, max_side=max_side))
    return draw(laid_out(draw(float_arrays(shape)), wrong_rate=5))


numbers = st.one_of(values, st.integers(-(2**70), 2**70), st.booleans(), st.just(10**400),
                    st.sampled_from(["0.5", None, np.float64(0.25)]))
counts = st.one_of(st.integers(0, 12), st.sampled_from([-1, 2**64, 2**64 - 1, 2**60, True, 3.0, "3", np.uint64(4), None]))


def outcome(call):
    try:
        return "value", call()
    except NativeFault as e:
        return "NativeFault", str(e)
    except (TypeError, ValueError, OverflowError) as e:
        return type(e).__name__, str(e)


def expected(call):
    try:
        return "value", call()
    except reference.Expected as e:
        return e.kind, e.message


def same_float(a, b):
    return (math.isnan(a) and math.isnan(b)) or math.copysign(1, a) == math.copysign(1, b) and a == b


def check(got, want):
    event(want[0])
    assert got[0] == want[0], (got, want)
    if want[0] == "OverflowError" or want[1] is None:
        return
    if want[0] != "value":
        assert got[1] == want[1]
        return
    return got[1], want[1]


@SETTINGS
@given(samples=st.one_of(arrays(max_side=16), float_arrays(st.integers(0, 16))), alpha=st.one_of(numbers, st.floats(0, 1.2)), keywords=st.booleans())
def test_cvar(samples, alpha, keywords):
    before = samples.tobytes() if isinstance(samples, np.ndarray) and samples.dtype != object else None
    if keywords:
        call = lambda: _kovalin.lower_tail_cvar_empirical_fast(alpha=alpha, samples=samples)  # noqa: E731
    else:
        call = lambda: _kovalin.lower_tail_cvar_empirical_fast(samples, alpha)  # noqa: E731
    pair = check(outcome(call), expected(lambda: reference.cvar(samples, alpha)))
    if pair:
        assert same_float(*pair)
    if before is not None:
        assert samples.tobytes() == before


@settings(max_examples=200, deadline=None)
@given(n=st.integers(17, 3000), alpha=st.floats(0.001, 1.0), seed=st.integers(0, 2**32))
def test_cvar_large_samples_select_the_k_smallest(n, alpha, seed):
    x = np.random.default_rng(seed).standard_normal(n)
    k = reference.tail_count(alpha, n)
    assert _kovalin.lower_tail_cvar_empirical_fast(x, alpha) == pytest.approx(np.sort(x)[:k].sum() / k, rel=1e-9, abs=1e-12)


@st.composite
def bootstrap_args(draw):
    n = draw(st.integers(0, 9))
    z_c = draw(float_arrays(n))
    z_p = z_c if draw(st.integers(0, 5)) == 0 else draw(float_arrays(n if draw(st.integers(0, 9)) else n + 1))
    valid = draw(st.integers(0, 3)) != 0  # mostly arguments that convert
    alpha = draw(st.floats(0.01, 1.0) if valid else numbers)
    eta = draw(st.one_of(st.floats(0.0, 1.0), st.floats(-0.5, 1.5)) if valid else numbers)
    n_bootstrap = draw(st.integers(0, 25) if valid else counts)
    seed = draw(st.one_of(st.none(), st.integers(0, 2**64 - 1)) if valid else st.sampled_from([-5, 2**64, 1.5, "7"]))
    if valid and draw(st.booleans()):
        return [z_c, z_p, alpha, eta, n_bootstrap, seed]
    return [draw(laid_out(z_c)), draw(laid_out(z_p)), alpha, eta, n_bootstrap, seed]


@SETTINGS
@given(args=bootstrap_args(), order=st.permutations(range(6)))
def test_bootstrap(args, order):
    names = ["z_c", "z_cprime", "alpha", "eta", "n_bootstrap", "seed"]
    # A random split between positional and keyword arguments, keywords in a random order.
    cut = order[0]
    positional = args[:cut]
    keywords = {names[i]: args[i] for i in order if i >= cut}
    got = outcome(lambda: _kovalin.paired_percentile_bootstrap_lci_fast(*positional, **keywords))
    want = expected(lambda: reference.bootstrap(*args))
    pair = check(got, want)
    if pair:
        (lci, d), (ref_lci, ref_d) = pair
        assert same_float(lci, ref_lci)
        if len(d) > 20:  # the order of -0.0 and +0.0 among many differences is the sort's own
            d, ref_d = [x + 0.0 for x in d], [x + 0.0 for x in ref_d]
        assert len(d) == len(ref_d) and all(same_float(a, b) for a, b in zip(d, ref_d))


@st.composite
def points_args(draw):
    d, n_dirs, n_samples = draw(st.integers(0, 4)), draw(st.integers(0, 4)), draw(st.integers(0, 5))
    wrong = lambda k: k + (draw(st.integers(0, 9)) == 0)  # noqa: E731
    x0 = draw(float_arrays(d))
    directions = draw(float_arrays((n_dirs, wrong(d))))
    env = draw(float_arrays((n_samples, wrong(d))))
    noise = draw(float_arrays((wrong(n_samples),) if draw(st.booleans()) else (wrong(n_samples), wrong(d))))
    return [draw(laid_out(x0, 12)), draw(laid_out(directions, 12)), draw(laid_out(noise, 12)), draw(laid_out(env, 12))]


@SETTINGS
@given(args=points_args())
@example(args=[np.zeros(4), np.zeros((4, 4)), np.array([0.0, 0.0, np.inf]),
               np.array([[0.0] * 4, [0.0] * 4, [0.0, 0.0, 0.0, np.nan]])])  # two NaNs meet
def test_points(args):
    x0, directions, noise, env = args
    got = outcome(lambda: _kovalin.generate_batched_points_fast(x0, directions, noise, env))
    pair = check(got, expected(lambda: reference.points(x0, directions, noise, env)))
    if pair:
        out, ref = pair
        assert same_floats(out, ref)
