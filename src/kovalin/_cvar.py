"""kovalin.cvar: the empirical CVaR of either tail along any axes of a real array."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin import _api
from kovalin._arguments import axes, flag, level, on_main_thread, position, private_copy, real_array

__all__ = ["cvar"]

# Values from which kovalin.cvar releases the interpreter lock; below, the
# release and the private copy would cost more than the work.
_RELEASE_FROM = 1 << 15
_FLOAT64 = np.dtype(np.float64)


def cvar(samples: npt.ArrayLike, alpha: float, *, axis: Any = -1, keepdims: bool = False,
         tail: str = "lower") -> Any:
    """The empirical CVaR along an axis, several axes or all.

    The mean of the ``ceil(alpha * n)`` smallest of the n values of each
    slice: each value bit for bit ``lower_tail_cvar_empirical_fast`` of that
    slice as a contiguous float64 array, its values in C order (for several
    axes, of the axes in increasing order). With ``tail="upper"``, the mean
    of the largest, bit for bit ``-cvar(-samples, ...)``: the risk of a
    loss, as ``kovalin.minimize`` takes it.

    Parameters
    ----------
    samples : array_like
        Real numbers (integers and float32 are converted to float64), of any
        shape, strides and alignment; NaN is refused, infinities are kept.
    alpha : float
        The tail level, in (0, 1]: anything ``float()`` takes but a bool, a
        string or a complex number.
    axis : None, int or tuple of ints, optional
        The axes along which the samples of each CVaR lie, as in NumPy's
        reductions; None for all.
    keepdims : bool, optional
        Keep the reduced axes with length one, as in NumPy's reductions.
    tail : "lower" or "upper", optional
        Which tail: the smallest values (the default) or the largest.

    Returns
    -------
    float or ndarray of float64
        A float when every axis is reduced and ``keepdims`` is false, else
        an array of the shape of ``samples`` without the reduced axes (or
        with them of length one).

    Raises
    ------
    TypeError
        Non-real or masked data, an ``alpha`` that is not a real number, an
        ``axis`` that is not an int or a tuple of ints (a float or a bool).
    ValueError
        A NaN in the samples, no samples along the axes, ``alpha`` outside
        (0, 1], an axis given twice.
    numpy.exceptions.AxisError
        An axis that ``samples`` does not have.

    Examples
    --------
    >>> import numpy as np, kovalin
    >>> kovalin.cvar(np.arange(10.0), 0.3)
    1.0
    >>> kovalin.cvar(np.arange(12.0).reshape(3, 4), 0.5)
    array([0.5, 4.5, 8.5])
    >>> kovalin.cvar(np.arange(12.0).reshape(3, 4), 0.5, axis=0, keepdims=True)
    array([[2., 3., 4., 5.]])
    """
    if tail == "upper":
        # As floats first: an unsigned integer's negative would wrap around.
        negated = np.negative(np.asarray(real_array(samples, "samples"), dtype=np.float64))
        return -cvar(negated, alpha, axis=axis, keepdims=keepdims)
    if tail != "lower":
        raise ValueError(f"tail must be 'lower' or 'upper', not {tail!r}")
    if (type(samples) is np.ndarray and samples.dtype is _FLOAT64 and samples.ndim == 2
            and type(axis) is int and (axis == -1 or axis == 1) and keepdims is False
            and samples.flags.c_contiguous and samples.flags.aligned and type(alpha) is float
            and 0.0 < alpha <= 1.0 and 0 < samples.shape[1] and samples.size < _RELEASE_FROM):
        # Optimisation loops call with small rows of float64: the checks
        # below in a few steps, and the lock kept.
        values = _api.cvar_rows(samples, alpha, interruptible=False, release=False)
        if values is not None:
            return values
    a = real_array(samples, "samples")
    alpha_value = level(alpha, "alpha", low_open=True)
    keep = flag(keepdims, "keepdims")
    if a.ndim == 0:
        raise ValueError("samples must have at least one dimension")
    reduced = axes(axis, a.ndim)
    order = [i for i in range(a.ndim) if i not in reduced] + list(reduced)
    moved = a.transpose(order)  # the reduced axes last, in increasing order
    outer = moved.shape[:a.ndim - len(reduced)]
    n = math.prod(moved.shape[len(outer):])
    if n == 0:
        raise ValueError(f"samples {a.shape} has no values along axis {axis}")
    # Small work keeps the interpreter lock (as NumPy does for small
    # arrays): no other thread runs meanwhile, so the samples need no copy.
    release = moved.size >= _RELEASE_FROM
    rows = (private_copy(moved) if release
            else np.require(moved, np.float64, ["C_CONTIGUOUS", "ALIGNED"])).reshape(-1, n)
    values = _api.cvar_rows(rows, alpha_value, interruptible=on_main_thread(), release=release)
    if values is None and not release:
        # The NaN's position, and the answer, from a copy that no other
        # thread can change meanwhile.
        rows = private_copy(rows)
        values = _api.cvar_rows(rows, alpha_value, interruptible=on_main_thread(), release=False)
    if values is None:
        where = np.unravel_index(int(np.flatnonzero(np.isnan(rows))[0]), moved.shape)
        index = [0] * a.ndim
        for moved_axis, original_axis in enumerate(order):
            index[original_axis] = int(where[moved_axis])
        raise ValueError(f"samples holds nan at index {position(tuple(index))}")
    if keep:
        return values.reshape([1 if i in reduced else size for i, size in enumerate(a.shape)])
    if not outer:
        return float(values[0])
    return values.reshape(outer)
