"""The problem as the caller states it: the starting points, the box and
the perturbation, each checked and refused with a message that names it."""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin._arguments import real_array

Float64Array = npt.NDArray[np.float64]
Draw = Callable[[np.random.Generator, int], Float64Array]

# A callable perturbation's scale, for the default step_tolerance: from
# this many draws of a generator of its own.
SCALE_SEED, SCALE_DRAWS = 20261221, 1000


def starts(x0: Any) -> tuple[Float64Array, bool]:
    """x0 as an (r, d) array of finite reals (one row for a single start),
    and whether it gave many."""
    try:
        array = np.array(x0, dtype=np.float64) if np.asarray(x0).dtype.kind in "iuf" else None
    except ValueError:  # ragged
        array = None
    if array is None or array.ndim not in (1, 2) or array.size == 0:
        raise ValueError("x0 must be a non-empty (d,) or (r, d) array of real numbers, not "
                         f"{described(x0)}")
    if not np.isfinite(array).all():
        raise ValueError("x0 must be finite")
    return np.atleast_2d(array), array.ndim == 2


def box(bounds: Any, d: int) -> tuple[Float64Array | None, Float64Array | None]:
    """As scipy.optimize takes them: a ``Bounds`` or (low, high) pairs, an
    infinite or None end unbounded, low == high a fixed coordinate."""
    if bounds is None:
        return None, None
    if hasattr(bounds, "lb") and hasattr(bounds, "ub"):  # scipy.optimize.Bounds
        low, high = bounds.lb, bounds.ub
    else:
        try:
            pairs = [tuple(pair) for pair in bounds]
            table = np.array([[-math.inf if a is None else a, math.inf if b is None else b] for a, b in pairs],
                             dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError("bounds must be a scipy.optimize.Bounds or a sequence of (low, high) pairs, "
                            "None for no bound") from None
        if table.shape != (d, 2):
            raise ValueError(f"bounds must hold one (low, high) pair per coordinate: shape ({d}, 2), "
                             f"not {table.shape}")
        low, high = table[:, 0], table[:, 1]
    try:
        lower = np.broadcast_to(np.asarray(low, dtype=np.float64), (d,)).copy()
        upper = np.broadcast_to(np.asarray(high, dtype=np.float64), (d,)).copy()
    except (TypeError, ValueError):
        raise ValueError(f"bounds must give {d} lower and {d} upper bounds") from None
    if not (lower <= upper).all() or (lower == math.inf).any() or (upper == -math.inf).any():
        raise ValueError("bounds must have low <= high in every coordinate (no NaN; an infinite or None end "
                         "for no bound)")
    if not (np.isfinite(lower).any() or np.isfinite(upper).any()):
        return None, None
    if (lower == upper).all():
        raise ValueError("bounds fix every coordinate (low == high): there is nothing to search")
    return lower, upper


def perturbation_draw(perturbation: Any, d: int) -> Draw:
    if perturbation is None:  # no implementation noise: fun meets the designs themselves
        return lambda generator, n: np.zeros((n, d))
    if callable(perturbation):
        def draw(generator: np.random.Generator, n: int) -> Float64Array:
            xi = real_array(perturbation(generator, n), "the perturbation's draw")
            if xi.shape != (n, d):
                raise ValueError(f"perturbation must return an ({n}, {d}) array, not {xi.shape}")
            xi = np.asarray(xi, dtype=np.float64)
            if not np.isfinite(xi).all():
                raise ValueError("perturbation returned values that are not finite")
            return xi
        return draw
    scale = None if isinstance(perturbation, (bool, str, bytes)) else np.asarray(perturbation)
    if scale is None or scale.dtype.kind not in "iuf" or scale.ndim > 1 or (scale.ndim == 1 and scale.shape != (d,)):
        raise TypeError(f"perturbation must be a scale, {d} scales or a callable (generator, n) -> (n, {d}) array")
    scale = scale.astype(np.float64)
    if not (np.isfinite(scale).all() and (scale >= 0).all()):
        raise ValueError("perturbation scales must be finite and not negative")
    return lambda generator, n: np.asarray(scale * generator.standard_normal((n, d)), dtype=np.float64)


def noise_scale(perturbation: Any, draw: Draw, starts: Float64Array,
                 relative: bool) -> float | None:
    """The perturbation's smallest positive scale (a standard deviation of
    a coordinate, at x0 for a relative one), or None: a callable's from
    SCALE_DRAWS draws of a generator of its own, every sum correctly
    rounded so that the value is the same everywhere."""
    if perturbation is None:
        return None
    if callable(perturbation):
        xi = draw(np.random.Generator(np.random.PCG64(SCALE_SEED)), SCALE_DRAWS)
        scales = []
        for column in xi.T.tolist():
            mean = math.fsum(column) / len(column)
            scales.append(math.sqrt(math.fsum((v - mean) * (v - mean) for v in column) / len(column)))
        spread = np.array(scales)
    else:
        spread = np.broadcast_to(np.asarray(perturbation, dtype=np.float64), (starts.shape[1],))
    if relative:
        spread = (spread[None, :] * np.abs(starts)).ravel()
    positive = spread[spread > 0]
    return float(positive.min()) if positive.size else None


def described(value: Any) -> str:
    try:
        array = np.asarray(value)
    except ValueError:
        return "a ragged sequence"
    return f"{array.shape} {array.dtype}"
