"""Where a search's batches of points are evaluated: in this thread, on a
few threads of this process, or through a map-like callable (a process
pool's or an executor's ``map``, a Dask client's).

A batch is split into contiguous parts, each part is one call of ``fun``,
and the values are put back in the batch's order, so that an objective
whose value at a point does not depend on the rest of its batch gives the
same bits however the batch is split.
"""

from __future__ import annotations

import concurrent.futures
import math
import os
from collections.abc import Callable, Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

from numpy.ma import MaskedArray

from kovalin._arguments import count

Float64Array = npt.NDArray[np.float64]
# A part of a batch: its points, their sample seeds and their scenarios (or None).
Part = tuple[Float64Array, "npt.NDArray[np.uint64] | None", "Float64Array | None"]


class Objective:
    """``fun`` applied to one part of a batch; a plain picklable object, so
    that process pools and clusters can carry it to their workers."""

    def __init__(self, fun: Callable[..., Any], args: tuple[Any, ...]) -> None:
        self.fun, self.args = fun, args

    def __call__(self, part: Part) -> Any:
        points, seeds, scenarios = part
        given = (points,) if scenarios is None else (points, scenarios)
        if seeds is None:
            return self.fun(*given, *self.args)
        return self.fun(*given, *self.args, sample_seeds=seeds)


def cpu_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


class Evaluator:
    """Evaluates batches: ``workers`` is None, an int k (threads, -1 for
    all CPUs) or a map-like callable; ``batch_size`` caps the points of
    one call of ``fun``."""

    def __init__(self, objective: Objective, workers: Any, batch_size: int | None) -> None:
        self.objective = objective
        self.batch_size = None if batch_size is None else count(batch_size, "batch_size")
        self.executor: concurrent.futures.ThreadPoolExecutor | None = None
        self.map: Callable[[Callable[[Part], Any], Iterable[Part]], Iterable[Any]] | None = None
        if workers is None:
            self.parts = 1
        elif callable(workers):
            self.map, self.parts = workers, cpu_count()
        elif isinstance(workers, (bool, np.bool_)) or not isinstance(workers, (int, np.integer)):
            raise TypeError(f"workers must be an int or a map-like callable, not {type(workers).__name__}")
        elif int(workers) == -1:
            self.parts = cpu_count()
        elif int(workers) >= 1:
            self.parts = int(workers)
        else:
            raise ValueError(f"workers must be -1 (all CPUs) or at least 1, not {int(workers)}")
        if self.map is None and self.parts > 1:
            self.executor = concurrent.futures.ThreadPoolExecutor(self.parts, thread_name_prefix="kovalin-fun")

    def close(self, wait: bool) -> None:
        """Ends the threads; without ``wait`` the calls still running are
        abandoned (a thread cannot be stopped: it ends when its call does)."""
        if self.executor is not None:
            self.executor.shutdown(wait=wait, cancel_futures=True)

    def __call__(self, points: Float64Array, seeds: npt.NDArray[np.uint64] | None,
                 scenarios: Float64Array | None = None) -> Float64Array:
        """f at every point (with its seed and its scenario row, if any),
        checked: one real value each (finiteness is the caller's to check,
        as it knows what the points were)."""
        bounds = self._split(points.shape[0])
        parts: list[Part] = [(points[a:b], None if seeds is None else seeds[a:b],
                              None if scenarios is None else scenarios[a:b]) for a, b in bounds]
        if self.map is not None:
            raw = [_waited(value) for value in self.map(self.objective, parts)]
        elif self.executor is not None and len(parts) > 1:
            raw = list(self.executor.map(self.objective, parts))
        else:
            raw = [self.objective(part) for part in parts]
        if len(raw) != len(parts):
            raise ValueError(f"workers returned {len(raw)} results for {len(parts)} parts of the batch")
        if self.map is not None:
            self._check_lengths(raw, bounds)
        return np.concatenate([checked_values(value, b - a) for value, (a, b) in zip(raw, bounds)])

    @staticmethod
    def _check_lengths(raw: list[Any], bounds: list[tuple[int, int]]) -> None:
        """What can be checked of a map's results: one per part, each as long
        as its part (their order cannot be: a map-like must keep it)."""
        for i, (value, (a, b)) in enumerate(zip(raw, bounds)):
            length = np.shape(value)[0] if np.ndim(value) == 1 else None
            if length is not None and length != b - a:
                raise ValueError(f"workers returned {length} values for part {i} of the batch, which has {b - a} "
                                 "points: a map-like workers must return each part's results in the order of "
                                 "the parts, as map does")

    def _split(self, total: int) -> list[tuple[int, int]]:
        parts = self.parts if self.batch_size is None else max(self.parts, math.ceil(total / self.batch_size))
        parts = max(1, min(parts, total))
        edges = [total * i // parts for i in range(parts + 1)]
        return list(zip(edges[:-1], edges[1:]))


def _waited(value: Any) -> Any:
    # A map that hands back futures (Dask's Client.map) is waited on here.
    result = getattr(value, "result", None)
    return result() if callable(result) and not isinstance(value, np.ndarray) else value


def checked_values(raw: Any, n_points: int) -> Float64Array:
    if isinstance(raw, MaskedArray):
        raise TypeError("fun returned a masked array, and its mask would be ignored: return plain values")
    values = np.asarray(raw)
    if values.dtype == object and values.ndim == 0:
        raise TypeError(f"fun must return an array of {n_points} real values, not {type(raw).__name__}")
    if values.ndim == 0:
        raise TypeError(f"fun must be vectorised: it takes an (N, d) array of points and returns N values, "
                        f"but it returned a scalar for {n_points} points")
    if values.dtype.kind not in "iuf":
        raise TypeError(f"fun must return real numbers, not {values.dtype}")
    if values.shape != (n_points,):
        raise ValueError(f"fun must return one value per point: shape ({n_points},), not {values.shape}")
    return np.asarray(values, dtype=np.float64)
