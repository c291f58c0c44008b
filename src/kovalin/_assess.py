"""kovalin.risk: the risk of given points, at the precision the caller
chooses: how a user checks any answer, kovalin's or another optimiser's.

Every point is evaluated at the same n fresh perturbations (common random
numbers), so that the differences between points are seen with the noise
they share cancelled; each point's upper-tail CVaR gets its two-sided
limits from the same one-sample bootstrap as a search's final test, and
every point after the first its paired difference from the first, through
the same comparison as the search's claims.
"""

from __future__ import annotations

import dataclasses
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin import _options, _scenarios
from kovalin._arguments import RNGLike, frozen, generator_from, seed_of, whole_count
from kovalin._plans import Plan, drawn
from kovalin._problem import perturbation_draw, starts
from kovalin._risk import compare_groups, risk_limits
from kovalin._samples import final_level, final_resamples
from kovalin._workers import Evaluator, Objective

Float64Array = npt.NDArray[np.float64]
__all__ = ["Risk", "risk"]


@dataclasses.dataclass(frozen=True, eq=False)
class Risk:
    """The risk of one point, or of p points on one common sample.

    Attributes
    ----------
    fun : float or ndarray of shape (p,)
        The upper-tail CVaR at ``alpha`` of ``fun(x + xi)`` over the sample.
    fun_limits : tuple of two floats, or ndarray of shape (p, 2)
        Its lower and upper limits, each at ``eta / 2`` (a two-sided
        interval at ``1 - eta``).
    differences, difference_limits : ndarray of shape (p,) and (p, 2), or None
        For many points: ``risk(x[j]) - risk(x[0])`` on the common sample
        (0 for the first) and its limits at ``eta / 2`` each side, from the
        paired bootstrap; None for one point.
    nfev : int
        The evaluations of ``fun``: ``n_samples * p``.
    alpha, eta, n_samples : the settings the figures rest on.
    """

    fun: Any
    fun_limits: Any
    differences: Float64Array | None
    difference_limits: Float64Array | None
    nfev: int
    alpha: float
    eta: float
    n_samples: int


def risk(fun: Callable[..., Any], x: npt.ArrayLike, *, perturbation: Any = None, scenarios: Any = None,
         alpha: float = 0.1,
         eta: float = 0.05, relative: bool = False, n_samples: int = 10_000, rng: RNGLike = None,
         workers: int | Callable[..., Any] | None = None, batch_size: int | None = None,
         args: Sequence[Any] = (), sample_seeds: bool = False, failure_value: float | None = None) -> Risk:
    """The risk of ``x`` (one point of shape (d,), or p points of shape
    (p, d) on one common sample), with its limits.

    Parameters
    ----------
    fun : callable
        As for ``minimize``: ``fun(points, *args) -> values``, vectorised,
        (N, d) points in, N values out (``sample_seeds=seeds`` too, if asked).
    x : array_like of shape (d,) or (p, d)
        The points.
    perturbation : float, array_like of shape (d,), callable or None
        As for ``minimize``; None: no implementation noise, ``fun`` is
        evaluated at the points themselves (for a ``fun`` that draws its own
        randomness from ``sample_seeds``).
    scenarios : callable, array_like of shape (M, k), or None
        As for ``minimize``: ``fun(points, scenarios, *args)`` gets the
        scenario rows aligned with the points, every point the same ones; a
        bank gives ``n_samples`` distinct rows (all M: the risk under the
        bank's own law, exactly).
    alpha, eta, relative, args, sample_seeds, workers, batch_size, failure_value
        As for ``minimize``: the tail, the limits' level (``eta / 2`` each
        side), a perturbation relative to x, fun's extra arguments, its
        seeds, where it runs and what a failed evaluation counts as.
    n_samples : int
        The perturbations every point is evaluated at, at least 2.
    rng : None, int, SeedSequence, BitGenerator or Generator
        Where the perturbations, the seeds and the bootstrap's seeds come
        from: the same ``rng`` gives the same bits.

    Returns
    -------
    Risk

    Examples
    --------
    >>> import numpy as np, kovalin
    >>> cost = lambda p: np.sum(p ** 2, axis=1)
    >>> r = kovalin.risk(cost, [[0.0, 0.0], [0.5, 0.0]], perturbation=0.1, rng=1)
    >>> bool(r.difference_limits[1, 0] > 0)  # the second point is riskier
    True
    """
    parsed = {name: _options.parsed(name, value) for name, value in
              (("alpha", alpha), ("eta", eta), ("relative", relative), ("sample_seeds", sample_seeds),
               ("args", args), ("failure_value", failure_value))}
    n = whole_count(n_samples, "n_samples")
    if n < 2:
        raise ValueError(f"n_samples must be at least 2, not {n}: the limits need a sample to resample")
    points, many = starts(x)
    d = points.shape[1]
    source = _scenarios.source(scenarios)
    bank = _scenarios.bank_rows(source)
    if bank is not None and n > bank:
        raise ValueError(f"n_samples ({n}) must be at most the bank's {bank} scenarios")
    generator = generator_from(rng)
    plan: Plan = drawn(Plan, generator, perturbation_draw(perturbation, d), n, parsed["sample_seeds"],
                       "the risk's sample", source)
    seeds = [seed_of(s) for s in generator.integers(0, 2**64, size=len(points), dtype=np.uint64)]
    plan.place(points, _Placing(d, parsed["relative"]))
    values = _evaluated(fun, plan, parsed, workers, batch_size).reshape(n, len(points)).T
    s_alpha, level, resamples = parsed["alpha"], final_level(parsed["eta"]), final_resamples(parsed["eta"])
    estimates, low, high = risk_limits(np.ascontiguousarray(values), s_alpha, level, resamples, seeds)
    limits = frozen(np.stack([low, high], axis=1))
    if not many:
        return Risk(float(estimates[0]), (float(low[0]), float(high[0])), None, None, values.size, s_alpha,
                    parsed["eta"], n)
    differences = frozen(estimates - estimates[0])
    difference_limits = _difference_limits(values, s_alpha, level, resamples, plan.compare_seed)
    return Risk(frozen(estimates), limits, differences, difference_limits, values.size, s_alpha, parsed["eta"], n)


@dataclasses.dataclass(frozen=True)
class _Placing:
    """What placing the points needs of a search's settings: no box."""

    d: int
    relative: bool
    boundary: None = None
    lower: None = None
    upper: None = None


def _evaluated(fun: Callable[..., Any], plan: Plan, parsed: dict[str, Any], workers: Any,
               batch_size: int | None) -> Float64Array:
    evaluator = Evaluator(Objective(fun, parsed["args"]), workers, batch_size)
    try:
        values = evaluator(plan.points, plan.seeds, plan.scenarios)
    finally:
        evaluator.close(wait=True)
    bad = np.flatnonzero(~np.isfinite(values))
    if bad.size:
        if parsed["failure_value"] is None:
            i = int(bad[0])
            raise ValueError(f"fun returned {values[i]} at point {i} of {plan.what}: {plan.points[i].tolist()}"
                             " (pass failure_value to count such values as a penalty)")
        values[bad] = parsed["failure_value"]
    return values


def _difference_limits(values: Float64Array, alpha: float, level: float, resamples: int,
                       seed: int) -> Float64Array:
    """The limits of risk(x[j]) - risk(x[0]) on the common sample: the
    lower-tail comparison of the negated values bounds risk(x[0]) -
    risk(x[j]), whose negatives (from 0.0, so that equal points give +0.0)
    they are."""
    negated = np.negative(values)
    lci, uci, _ = compare_groups(np.ascontiguousarray(negated[None, 1:]), np.ascontiguousarray(negated[:1]), alpha,
                                 level, resamples, [seed])
    limits = np.stack([np.subtract(0.0, uci[0]), np.subtract(0.0, lci[0])], axis=1)
    return frozen(np.concatenate([[[0.0, 0.0]], limits]))
