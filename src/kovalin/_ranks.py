"""Spearman's rank correlation, every sum correctly rounded, so that its
value is the same whatever the order of the additions."""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

Float64Array = npt.NDArray[np.float64]


def average_ranks(values: Float64Array) -> Float64Array:
    """Ranks from 1, tied values sharing their average rank: a run of equal
    values at sorted positions i..j ranks (i + j) / 2 + 1."""
    order = np.argsort(values, kind="stable")
    ordered = values[order]
    first = np.flatnonzero(np.concatenate(([True], ordered[1:] != ordered[:-1])))
    last = np.append(first[1:] - 1, values.size - 1)
    ranks = np.empty(values.size)
    ranks[order] = np.repeat((first + last) / 2.0 + 1.0, last - first + 1)
    return ranks


def rank_correlation(a: Float64Array, b: Float64Array) -> float | None:
    """Spearman's correlation of a and b, every sum correctly rounded (so
    in no particular order); None when either is constant."""
    ra, rb = average_ranks(a).tolist(), average_ranks(b).tolist()
    n = len(ra)
    mean_a, mean_b = math.fsum(ra) / n, math.fsum(rb) / n
    da, db = [v - mean_a for v in ra], [v - mean_b for v in rb]
    spread = math.fsum(v * v for v in da) * math.fsum(v * v for v in db)
    if spread == 0.0:
        return None
    return math.fsum(x * y for x, y in zip(da, db)) / math.sqrt(spread)
