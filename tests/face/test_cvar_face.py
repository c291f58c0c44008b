"""kovalin.cvar, judged by bit-identity to the specified function along
every axis and for every kind of real input, and its errors."""

import numpy as np
import pytest

import _kovalin
import kovalin
from face_inputs import GOOD, samples, unaligned
from support import same_floats

cvar_fast = _kovalin.lower_tail_cvar_empirical_fast


@pytest.mark.parametrize("shape, axis", [((9, 400), 1), ((9, 400), 0), ((3, 4, 5), 1), ((3, 4, 5), -3),
                                         ((1,), 0), ((2, 0), 0), ((7, 1), -1)])
@pytest.mark.parametrize("kind", ["normal", "ties", "zeros"])
def test_cvar_along_an_axis_is_the_specified_cvar_of_each_slice(shape, axis, kind):
    x = samples(kind, shape, 1)
    got = kovalin.cvar(x, 0.3, axis=axis)
    moved = np.moveaxis(x, axis, -1)
    want = np.array([cvar_fast(np.ascontiguousarray(row), 0.3) for row in moved.reshape(-1, moved.shape[-1])])
    if x.ndim == 1:
        assert type(got) is float
    else:
        assert got.shape == moved.shape[:-1]
    assert same_floats(np.reshape(got, -1), want)



@pytest.mark.parametrize("convert", [
    lambda x: x.astype(np.float32), lambda x: x[:, ::-2], lambda x: np.asfortranarray(x),
    lambda x: np.round(x * 10).astype(np.int64), lambda x: x.tolist(),
], ids=["float32", "strided", "fortran", "int64", "list"])
def test_cvar_converts_real_inputs_as_the_specified_function_would_see_them(convert):
    x = convert(np.random.default_rng(2).standard_normal((5, 60)))
    want = [cvar_fast(np.ascontiguousarray(row, dtype=np.float64), 0.1) for row in np.asarray(x)]
    assert same_floats(kovalin.cvar(x, 0.1), want)



@pytest.mark.parametrize("shape, axis", [((60,), -1), ((3, 20), -1), ((3, 4, 5), -1), ((3, 20), 0),
                                         ((2, 1 << 15), -1)])
def test_cvar_takes_unaligned_data(shape, axis):
    samples = unaligned(shape)
    assert same_floats(np.atleast_1d(kovalin.cvar(samples, 0.5, axis=axis)),
                       np.atleast_1d(kovalin.cvar(samples.copy(), 0.5, axis=axis)))



def test_a_cvar_whose_tail_sum_overflows_is_infinite_as_the_specified_function_gives():
    samples = np.full(4, 1e308)
    assert kovalin.cvar(samples, 1.0) == cvar_fast(samples, 1.0) == np.inf



@pytest.mark.parametrize("shape, axis, keepdims", [
    ((3, 4, 5), None, False), ((3, 4, 5), None, True), ((3, 4, 5), (0, 2), False), ((3, 4, 5), (2, 0), True),
    ((3, 4, 5), 1, True), ((6, 7), (0, 1), False), ((3, 1 << 14), (0,), False),
])
def test_cvar_over_several_axes_as_numpy_reduces(shape, axis, keepdims):
    a = np.random.default_rng(14).standard_normal(shape)
    got = kovalin.cvar(a, 0.3, axis=axis, keepdims=keepdims)
    reduced = tuple(range(a.ndim)) if axis is None else tuple(sorted(i % a.ndim for i in np.atleast_1d(axis)))
    kept = [i for i in range(a.ndim) if i not in reduced]
    moved = a.transpose(kept + list(reduced))
    outer = moved.shape[:len(kept)]
    want = np.array([cvar_fast(np.ascontiguousarray(moved[i]).ravel(), 0.3) for i in np.ndindex(outer)])
    assert np.shape(got) == np.sum(a, axis=axis, keepdims=keepdims).shape
    assert same_floats(np.ravel(got), want)
    assert type(got) is float if (np.ndim(got) == 0) else True


@pytest.mark.parametrize("call, error, message", [
    (lambda: kovalin.cvar(GOOD, 0.5, axis=1.0), TypeError, "axis must be an int or a tuple of ints, not float"),
    (lambda: kovalin.cvar(GOOD, 0.5, axis=True), TypeError, "axis must be an int or a tuple of ints, not bool"),
    (lambda: kovalin.cvar(GOOD, 0.5, axis=(0, -2)), ValueError, "axis holds an axis more than once"),
    (lambda: kovalin.cvar(GOOD, 0.5, axis=(0, 2)), np.exceptions.AxisError, "axis"),
    (lambda: kovalin.cvar(GOOD, 0.5, keepdims=1), TypeError, "keepdims must be a bool"),
    (lambda: kovalin.cvar(np.ma.masked_less(GOOD, 0), 0.5), TypeError, "samples is a masked array"),
    (lambda: kovalin.cvar(np.array([[1.0, 2.0], [3.0, np.nan]]), 0.5, axis=0), ValueError,
     r"samples holds nan at index \(1, 1\)"),
    (lambda: kovalin.cvar(GOOD[:, :0], 0.5), ValueError, "no values along axis -1"),
    (lambda: kovalin.cvar(np.float64(1.0), 0.5), ValueError, "at least one dimension"),
    (lambda: kovalin.cvar(GOOD, 0.5, axis=2), np.exceptions.AxisError, "out of bounds"),
    (lambda: kovalin.cvar(GOOD, -0.5), ValueError, r"alpha must be in \(0, 1\]"),
    (lambda: kovalin.cvar(GOOD.astype(bool), 0.5), TypeError, "real numbers, not bool"),
])
def test_bad_input_is_a_clear_error_and_the_data_is_untouched(call, error, message):
    before = GOOD.copy()
    with pytest.raises(error, match=message):
        call()
    assert np.array_equal(GOOD, before) and GOOD.flags.writeable
