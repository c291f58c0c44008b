"""kovalin.batch_dependence: whether an objective's value at a point
depends on the rest of its batch.

minimize's results are the same bits for every ``workers`` and
``batch_size`` only if ``fun`` gives a point the same value whatever batch
it comes in. A matrix product through BLAS often does not: its blocking
and its SIMD kernels depend on the batch's shape, so the last bits move.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin._arguments import real_array
from kovalin._workers import checked_values

__all__ = ["batch_dependence"]


def batch_dependence(fun: Callable[..., Any], points: npt.ArrayLike, *, args: Sequence[Any] = ()) -> npt.NDArray[
        np.intp]:
    """The points whose value depends on the batch they are evaluated in.

    ``fun`` is called on all the points at once, on each point alone and on
    the points in reverse order, and the values are compared bit for bit.

    Parameters
    ----------
    fun : callable
        ``fun(points, *args) -> values``, as :func:`kovalin.minimize` takes it.
    points : array_like, shape (N, d)
        Points to try: a few typical ones (say a step's probes) suffice.
    args : tuple, optional
        Extra arguments of ``fun``.

    Returns
    -------
    ndarray of intp
        The indices of the points whose values differ between the batches,
        in increasing order; empty when none does, and then ``workers`` and
        ``batch_size`` cannot change a search's bits through ``fun``.

    Examples
    --------
    >>> import numpy as np, kovalin
    >>> kovalin.batch_dependence(lambda p: np.sum(p ** 2, axis=1), np.ones((8, 3)))
    array([], dtype=int64)
    """
    batch = np.array(real_array(points, "points"), dtype=np.float64, order="C")
    if batch.ndim != 2 or batch.shape[0] == 0:
        raise ValueError(f"points must be a non-empty (N, d) array, not of shape {batch.shape}")
    if not np.isfinite(batch).all():
        raise ValueError("points must be finite")
    extra = tuple(args) if isinstance(args, (tuple, list)) else (args,)
    n = batch.shape[0]
    together = checked_values(fun(batch.copy(), *extra), n)
    alone = np.concatenate([checked_values(fun(batch[i:i + 1].copy(), *extra), 1) for i in range(n)])
    reverse = checked_values(fun(batch[::-1].copy(), *extra), n)[::-1]
    bits = [np.ascontiguousarray(v).view(np.uint64) for v in (together, alone, reverse)]
    return np.flatnonzero((bits[0] != bits[1]) | (bits[0] != bits[2]))
