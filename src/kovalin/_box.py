"""The box of the design: the nearest point inside it, and a probe folded
back in as a mirror at each face would."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import numpy.typing as npt

Float64Array = npt.NDArray[np.float64]


def project(points: Float64Array, lower: Float64Array | None, upper: Float64Array | None) -> Float64Array:
    """The nearest points of the box; a point inside keeps its bits."""
    if lower is None or upper is None or not ((points < lower) | (points > upper)).any():
        return points
    return np.asarray(np.where(points < lower, lower, np.where(points > upper, upper, points)), dtype=np.float64)


def reflect(points: Float64Array, lower: Float64Array | None, upper: Float64Array | None) -> Float64Array:
    """Points outside the box folded back in, as a mirror at each face would
    (at a lone face, one mirror); a point inside keeps its bits."""
    if lower is None or upper is None:
        return points
    outside = (points < lower) | (points > upper)
    if not outside.any():
        return points
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        width = upper - lower
        t = np.mod(points - lower, 2.0 * width)
        folded = lower + np.where(t <= width, t, 2.0 * width - t)
        lone = np.where(points < lower, 2.0 * lower - points, 2.0 * upper - points)
        folded = np.where(np.isfinite(width), folded, lone)
        folded = np.where(width == 0.0, lower, folded)
    return np.asarray(np.where(outside, folded, points), dtype=np.float64)


BOUNDARIES: dict[str | None, Callable[[Float64Array, Float64Array | None, Float64Array | None], Float64Array]] = {
    None: lambda points, lower, upper: points, "clip": project, "reflect": reflect}
