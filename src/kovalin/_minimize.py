"""kovalin.minimize: a risk-averse direct search on the package's primitives.

Each step probes the incumbent x and K candidates x + s * d_j at the same
perturbations xi_i (common random numbers), weighs all candidates in one
kovalin.compare call at level eta / K (Bonferroni), and then accepts the
best candidate whose lower limit shows a sufficient decrease c * s**2,
contracts the step when every upper limit rules one out, or else, the test
being inconclusive, keeps the step and takes more samples.

The whole state of a search is plain data (a `SearchState`): numbers,
arrays and the generator's state dict, so that it can be written down and a
search resumed from it.
"""

from __future__ import annotations

import dataclasses
import importlib
import math
import sys
import time
import warnings
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

from _kovalin import generate_batched_points_fast
from kovalin._arguments import RNGLike, base_seed, count, flag, level, real
from kovalin._compare import compare

__all__ = ["SearchResult", "minimize"]

Float64Array = npt.NDArray[np.float64]

SUCCESS, BUDGET, TIME, CALLBACK = 0, 1, 2, 99
# The tail size from which the percentile bootstrap's limits held their
# level in the null simulations (bench/bench_minimize.py).
MIN_TAIL = 50
MESSAGES = {
    SUCCESS: "The step size fell below step_tolerance.",
    BUDGET: "The next step would exceed max_evaluations.",
    TIME: "max_time has passed.",
    CALLBACK: "`callback` raised `StopIteration`.",
}


class SearchResult(dict[str, Any]):
    """The result of :func:`minimize`: a dict with attribute access, as
    ``scipy.optimize.OptimizeResult``.

    Attributes
    ----------
    x : ndarray
        The final incumbent.
    fun : float
        Its risk (the upper-tail CVaR of f(x + xi)) estimated from fresh
        perturbations, drawn after the search ended.
    fun_limits : tuple of float
        The bootstrap percentile limits of that estimate at ``eta`` and
        ``1 - eta``.
    improvement, improvement_lci : float
        risk(x0) - risk(x) from the final paired test of x against x0 on
        fresh common perturbations, and its lower confidence limit at
        ``eta``: the statement for the whole run.
    nit, nfev : int
        Steps taken, and evaluations of f (never above ``max_evaluations``).
    status, success, message
        Why the search stopped (0: step tolerance, 1: budget, 2: time, 99:
        the callback), as in scipy.optimize.
    history : dict of ndarray
        One entry per step: ``x`` (the incumbent at its start), ``step``,
        ``n_samples``, ``direction`` (the accepted direction, NaN when none),
        ``accepted`` (its index in the step's set, -1 when none), ``cvar``,
        ``cvar_low`` and ``cvar_high`` (the incumbent's risk from the step's
        own fresh samples, and its bootstrap limits at the step's level), and
        ``nfev`` (evaluations when the step ended).
    seed : int or sequence of int
        The entropy of the search's ``SeedSequence``: ``rng=seed`` replays a
        run begun with ``rng=None`` or an int bit for bit (a spawned
        ``SeedSequence`` also needs its ``spawn_key``).
    """

    def __getattr__(self, name: str) -> Any:
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None

    def __setattr__(self, name: str, value: Any) -> None:
        self[name] = value

    def __repr__(self) -> str:
        if not self:
            return f"{type(self).__name__}()"
        width = max(map(len, self)) + 1
        lines = []
        for key, value in self.items():
            if key == "history":
                text = "{" + ", ".join(f"{k}: <{np.shape(v)}>" for k, v in value.items()) + "}"
            else:
                text = repr(value).replace("\n", "\n" + " " * (width + 2))
            lines.append(f"{key.rjust(width)}: {text}")
        return "\n".join(lines)

    def __dir__(self) -> list[str]:
        return list(self.keys())


@dataclasses.dataclass
class Settings:
    """What shapes a search's results, checked once."""

    d: int
    alpha: float
    eta: float
    n_samples: int
    max_samples: int
    sample_growth: float
    n_resamples: int | None
    step_tolerance: float
    expand: float
    contract: float
    max_step: float
    sufficient_decrease: float
    n_directions: int | None
    reuse_success: bool
    lower: Float64Array | None
    upper: Float64Array | None
    max_evaluations: int
    sample_seeds: bool


@dataclasses.dataclass
class SearchState:
    """The whole state of a search between steps, as plain data."""

    x: Float64Array
    x0: Float64Array
    step: float
    n_samples: int
    last_direction: Float64Array | None
    nit: int
    nfev: int
    generator_state: dict[str, Any]
    seed: Any
    history: dict[str, list[Any]]


def _bounds(bounds: Any, d: int) -> tuple[Float64Array | None, Float64Array | None]:
    if bounds is None:
        return None, None
    if hasattr(bounds, "lb") and hasattr(bounds, "ub"):  # scipy.optimize.Bounds
        low, high = bounds.lb, bounds.ub
    else:
        try:
            pairs = np.asarray(bounds, dtype=np.float64)
        except (TypeError, ValueError):
            raise TypeError("bounds must be a scipy.optimize.Bounds or a sequence of (low, high) pairs") from None
        if pairs.shape != (d, 2):
            raise ValueError(f"bounds must hold one (low, high) pair per coordinate: shape ({d}, 2), "
                             f"not {pairs.shape}")
        low, high = pairs[:, 0], pairs[:, 1]
    lower = np.broadcast_to(np.asarray(low, dtype=np.float64), (d,)).copy()
    upper = np.broadcast_to(np.asarray(high, dtype=np.float64), (d,)).copy()
    if not (np.isfinite(lower).all() and np.isfinite(upper).all() and (lower < upper).all()):
        raise ValueError("bounds must be finite with low < high in every coordinate")
    return lower, upper


def _reflect(points: Float64Array, lower: Float64Array | None, upper: Float64Array | None) -> Float64Array:
    """Folds points back into the box, as a mirror at each face would."""
    if lower is None or upper is None:
        return points
    width = upper - lower
    t = np.mod(points - lower, 2.0 * width)
    return np.asarray(lower + np.where(t <= width, t, 2.0 * width - t), dtype=np.float64)


def _perturbation(perturbation: Any, d: int) -> Callable[[np.random.Generator, int], Float64Array]:
    if callable(perturbation):
        def draw(generator: np.random.Generator, n: int) -> Float64Array:
            xi = np.asarray(perturbation(generator, n), dtype=np.float64)
            if xi.shape != (n, d):
                raise ValueError(f"perturbation must return an ({n}, {d}) array, not {xi.shape}")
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


def _orthonormal_directions(generator: np.random.Generator, d: int, first: int | None) -> Float64Array:
    """A fresh random orthonormal basis and its negatives, interleaved
    (q1, -q1, q2, -q2, ...): a positive spanning set; the first `first`."""
    q, r = np.linalg.qr(generator.standard_normal((d, d)))
    q = q * np.where(np.diag(r) < 0, -1.0, 1.0)  # a uniformly random rotation
    both = np.empty((2 * d, d))
    both[0::2], both[1::2] = q.T, -q.T
    return np.ascontiguousarray(both[:first] if first is not None else both)


class _Search:
    """One search: its settings, the problem and its plain-data state."""

    def __init__(self, fun: Callable[..., Any], args: tuple[Any, ...], settings: Settings,
                 draw: Callable[[np.random.Generator, int], Float64Array],
                 directions: Callable[..., Any] | None, state: SearchState) -> None:
        self.fun, self.args, self.settings, self.draw = fun, args, settings, draw
        self.directions, self.state = directions, state

    def generator(self) -> np.random.Generator:
        generator = np.random.Generator(np.random.PCG64())
        generator.bit_generator.state = self.state.generator_state
        return generator

    def evaluate(self, points: Float64Array, seeds: npt.NDArray[np.uint64] | None, what: str) -> Float64Array:
        """f at every point, checked: one value each, real and finite."""
        n_points = points.shape[0]
        if seeds is None:
            raw = self.fun(points, *self.args)
        else:
            raw = self.fun(points, *self.args, sample_seeds=seeds)
        values = np.asarray(raw)
        if values.ndim == 0:
            raise TypeError(f"fun must be vectorised: it takes an (N, d) array of points and returns N values, "
                            f"but it returned a scalar for {n_points} points")
        if values.dtype.kind not in "iuf":
            raise TypeError(f"fun must return real numbers, not {values.dtype}")
        if values.shape != (n_points,):
            raise ValueError(f"fun must return one value per point: shape ({n_points},), not {values.shape}")
        bad = np.flatnonzero(~np.isfinite(values))
        if bad.size:
            i = int(bad[0])
            raise ValueError(f"fun returned {values[i]} at point {i} of {what}: {points[i].tolist()}")
        self.state.nfev += n_points
        return np.asarray(values, dtype=np.float64)

    def probe(self, centres: Float64Array, generator: np.random.Generator, n: int,
              what: str) -> Float64Array:
        """f at every centre + xi_i, the same xi_i for all: shape (n, len(centres))."""
        s = self.settings
        xi = self.draw(generator, n)
        seeds = generator.integers(0, 2**64, size=n, dtype=np.uint64) if s.sample_seeds else None
        # ((centre * 1) + 0) + xi: the centre plus the perturbation, each row
        # of the batch sample-major, as generate_batched_points_fast lays it out.
        points = generate_batched_points_fast(np.zeros(s.d), centres, np.ones(n), xi)
        points = _reflect(points, s.lower, s.upper)
        per_point = None if seeds is None else np.repeat(seeds, len(centres))
        return self.evaluate(points, per_point, what).reshape(n, len(centres))

    def step_cost(self) -> int:
        return self.state.n_samples * (self.direction_count() + 1)

    def direction_count(self) -> int:
        s, st = self.settings, self.state
        k = s.n_directions if s.n_directions is not None else 2 * s.d
        return k + (1 if s.reuse_success and st.last_direction is not None else 0)

    def step_directions(self, generator: np.random.Generator) -> Float64Array:
        s, st = self.settings, self.state
        if self.directions is not None:
            chosen = np.asarray(self.directions(generator, st.x.copy(), st.step), dtype=np.float64)
            if chosen.ndim != 2 or chosen.shape[1] != s.d or chosen.shape[0] != (s.n_directions or 0):
                raise ValueError(f"directions must return a ({s.n_directions}, {s.d}) array, not {chosen.shape}")
            if not np.isfinite(chosen).all():
                raise ValueError("directions returned values that are not finite")
        else:
            chosen = _orthonormal_directions(generator, s.d, s.n_directions)
        if s.reuse_success and st.last_direction is not None:
            chosen = np.vstack([chosen, st.last_direction])
        return np.ascontiguousarray(chosen)

    def resamples(self, k: int) -> int:
        s = self.settings
        needed = _least_resamples(k, s.eta)
        if s.n_resamples is None:
            return max(1000, needed)
        if s.n_resamples < needed:
            raise ValueError(f"n_resamples must be at least {needed} for {k} candidates at eta = {s.eta}: "
                             "(n_resamples - 1) * eta / K >= 10 keeps the Bonferroni percentile off the tail's "
                             "last few replicates")
        return s.n_resamples

    def one_step(self) -> None:
        s, st = self.settings, self.state
        generator = self.generator()
        directions = self.step_directions(generator)
        k = len(directions)
        centres = np.empty((k + 1, s.d))
        centres[0] = st.x
        # (d * s) + x, the points' own rule, then into the box.
        centres[1:] = _reflect((directions * st.step) + st.x, s.lower, s.upper)
        values = self.probe(centres, generator, st.n_samples, f"step {st.nit}")
        level_k = s.eta / k
        # The risk is the upper CVaR of f: compare the lower tails of -f. A
        # row of zeros beside the candidates gives the incumbent's own risk
        # from the same replicates (0 - CVaR(-f) = risk).
        losses = -values
        rows = np.vstack([losses[:, 1:].T, np.zeros(st.n_samples)])
        result = compare(rows, np.ascontiguousarray(losses[:, 0]), alpha=s.alpha, eta=level_k,
                         n_resamples=self.resamples(k), rng=base_seed(generator))
        st.generator_state = dict(generator.bit_generator.state)
        threshold = s.sufficient_decrease * st.step ** 2
        lci, uci = result.lci[:k], result.uci[:k]
        history = st.history
        history["x"].append(st.x.copy())
        history["step"].append(st.step)
        history["n_samples"].append(st.n_samples)
        history["cvar"].append(float(result.estimate[k]))
        history["cvar_low"].append(float(result.lci[k]))
        history["cvar_high"].append(float(result.uci[k]))
        winners = np.flatnonzero(lci > threshold)
        if winners.size:
            best = int(winners[np.argmax(lci[winners])])
            st.x = centres[best + 1].copy()
            st.last_direction = directions[best].copy()
            st.step = min(st.step * s.expand, s.max_step)
            history["accepted"].append(best)
            history["direction"].append(directions[best].copy())
        else:
            if (uci < threshold).all() or st.n_samples >= s.max_samples:
                # No candidate can give the decrease, or none shows it with
                # the most samples a step may take: a smaller step.
                st.step *= s.contract
            else:  # inconclusive: more samples, the same step
                st.n_samples = min(math.ceil(st.n_samples * s.sample_growth), s.max_samples)
            history["accepted"].append(-1)
            history["direction"].append(np.full(s.d, np.nan))
        st.nit += 1
        history["nfev"].append(st.nfev)

    def final_cost(self) -> int:
        return 2 * self.state.n_samples

    def finish(self, status: int) -> SearchResult:
        s, st = self.settings, self.state
        generator = self.generator()
        n = st.n_samples
        values = self.probe(np.vstack([st.x, st.x0]), generator, n, "the final test")
        losses = -values
        seed = base_seed(generator)
        st.generator_state = dict(generator.bit_generator.state)
        resamples = max(1000, _least_resamples(1, s.eta))
        # x against x0; then the risk at x with its limits, as zeros against
        # -f(x): 0 - CVaR(-f(x)) is the risk itself.
        both = compare(np.ascontiguousarray(losses[:, 0]), np.ascontiguousarray(losses[:, 1]), alpha=s.alpha,
                       eta=s.eta, n_resamples=resamples, rng=seed)
        alone = compare(np.zeros(n), np.ascontiguousarray(losses[:, 0]), alpha=s.alpha, eta=s.eta,
                        n_resamples=resamples, rng=seed)
        history = {name: np.array(values_) if values_ else np.empty((0, s.d) if name in ("x", "direction") else 0)
                   for name, values_ in st.history.items()}
        return SearchResult(
            x=st.x.copy(), fun=float(alone.estimate), fun_limits=(float(alone.lci), float(alone.uci)),
            improvement=float(both.estimate), improvement_lci=float(both.lci),
            nit=st.nit, nfev=st.nfev, status=status, success=status == SUCCESS, message=MESSAGES[status],
            step=st.step, n_samples=st.n_samples, history=history, seed=st.seed)


HISTORY = ("x", "step", "n_samples", "direction", "accepted", "cvar", "cvar_low", "cvar_high", "nfev")


def _least_resamples(k: int, eta: float) -> int:
    # (B - 1) * eta / K >= 10: the limit is not one of the last few replicates.
    return math.ceil(10 * k / eta) + 1


def _progress(enabled: bool, budget: int) -> Any:
    if not enabled:
        return None
    try:  # optional: `pip install tqdm`
        tqdm = importlib.import_module("tqdm.auto").tqdm
    except ImportError:
        return _PlainProgress(budget)
    return tqdm(total=budget, unit="eval", dynamic_ncols=True)


class _PlainProgress:
    """One line per step on standard error, where tqdm is not installed."""

    def __init__(self, budget: int) -> None:
        self.budget, self.n = budget, 0

    def update(self, n: int) -> None:
        self.n += n

    def set_postfix_str(self, text: str) -> None:
        print(f"{self.n}/{self.budget} evaluations, {text}", file=sys.stderr, flush=True)

    def close(self) -> None:
        pass


def minimize(fun: Callable[..., Any], x0: npt.ArrayLike, *, perturbation: Any, alpha: float = 0.1,
             eta: float = 0.05, bounds: Any = None, n_samples: int | None = None, max_samples: int | None = None,
             sample_growth: float = 2.0, n_resamples: int | None = None, step: float | None = None,
             step_tolerance: float = 1e-6, expand: float = 2.0, contract: float = 0.5,
             sufficient_decrease: float = 1e-3, directions: int | Callable[..., Any] | None = None,
             reuse_success: bool = True, max_evaluations: int = 100_000, max_time: float | None = None,
             args: Sequence[Any] = (), rng: RNGLike = None, callback: Callable[[SearchResult], Any] | None = None,
             progress: bool = False, sample_seeds: bool = False) -> SearchResult:
    """Minimise the risk of ``fun`` under implementation noise by a
    risk-averse direct search.

    The risk of a point x is the upper-tail CVaR at ``alpha`` of
    ``f(x + xi)``, the mean of the worst (largest) ``alpha``-fraction of f's
    values, ``xi`` being the implementation noise ``perturbation``;
    ``alpha = 1`` gives the mean, for risk-neutral noisy problems.

    Each step draws fresh perturbations xi_1..xi_n and a fresh set of K
    directions, probes f at the incumbent x + xi_i and at every candidate
    x + s * d_j + xi_i (common random numbers), and compares all candidates
    with the incumbent in one :func:`kovalin.compare` call, each at level
    ``eta / K``. It then

    - accepts the candidate with the largest lower limit among those whose
      lower limit of risk(x) - risk(candidate) exceeds ``sufficient_decrease
      * s**2``, and multiplies the step by ``expand``;
    - multiplies the step by ``contract`` when every candidate's upper limit
      is below that threshold (none can give the decrease);
    - else (inconclusive) keeps the step and multiplies ``n_samples`` by
      ``sample_growth``, up to ``max_samples``; an inconclusive step that
      already had ``max_samples`` contracts.

    Shrinking the step on every inconclusive test would collapse it under
    noise; growing the samples first lets the test see smaller differences.

    Parameters
    ----------
    fun : callable
        ``fun(points, *args) -> values``: vectorised, an (N, d) float64 array
        of points in, N real values out. With ``sample_seeds=True`` it is
        called as ``fun(points, *args, sample_seeds=seeds)``, ``seeds`` an
        (N,) uint64 array holding the same seed for every point of one
        perturbation sample, so that a stochastic ``fun`` can draw its own
        randomness in common for the incumbent and its candidates.
    x0 : array_like, shape (d,)
        The starting point (inside ``bounds``).
    perturbation : float, array_like of shape (d,), or callable
        The implementation noise: a Gaussian scale, one scale per
        coordinate, or ``perturbation(generator, n)`` drawing an (n, d)
        array from a ``numpy.random.Generator``.
    alpha : float, optional
        The tail level of the risk, in (0, 1].
    eta : float, optional
        The error level of each step's decision, in (0, 1); split over the
        step's K candidates.
    bounds : scipy.optimize.Bounds or sequence of (low, high), optional
        A box no probe leaves: candidates and probed points are reflected at
        its faces (so near a face the perturbation is a reflected one).
    n_samples : int, optional
        Perturbations per step at the start; by default enough for a tail
        of 50 (``ceil(50 / alpha)``, at least 100). With fewer than 50 in
        the tail the bootstrap's limits are too narrow and false steps come
        more often than ``eta`` (measured: 1.5 times as often with 10): the
        search then warns.
    max_samples : int, optional
        The most perturbations per step (default ``8 * n_samples``).
    sample_growth : float, optional
        The factor on ``n_samples`` after an inconclusive step, above 1.
    n_resamples : int, optional
        Bootstrap replicates per step; at least ``10 * K / eta + 1``, which
        is also the default (or 1000, if larger).
    step : float, optional
        The initial step size (default 0.5, at most a quarter of the
        smallest box width).
    step_tolerance : float, optional
        The search stops (successfully) once the step is below it.
    expand, contract : float, optional
        The step's factors after an acceptance (>= 1, capped at the first
        step times 2**10) and after a contraction (in (0, 1)).
    sufficient_decrease : float, optional
        c in the threshold c * s**2 (in f's units per squared unit of x).
    directions : int or callable, optional
        How many directions to take from a fresh random orthonormal basis
        and its negatives (default all 2 d); or ``directions(generator, x,
        step)`` returning an (int, d) array, its row count given as
        ``n_directions`` by ``directions.count``, see Notes.
    reuse_success : bool, optional
        Add the last accepted direction to each step's set.
    max_evaluations : int, optional
        The most evaluations of f, never exceeded: a step that would exceed
        it (with the final test) is not taken.
    max_time : float, optional
        Seconds after which no further step starts.
    args : tuple, optional
        Extra arguments of ``fun``.
    rng : None, int, SeedSequence, optional
        The seed source of everything random in the search.
    callback : callable, optional
        ``callback(intermediate_result)`` after every step, with ``x``,
        ``fun`` (the step's estimate), ``nit``, ``nfev`` and ``step``;
        raising ``StopIteration`` ends the search (status 99).
    progress : bool, optional
        Show a progress bar (tqdm, if installed; else one line per step on
        standard error).
    sample_seeds : bool, optional
        See ``fun``.

    Returns
    -------
    SearchResult
        See :class:`kovalin.SearchResult`.

    Notes
    -----
    Reproducible: the same ``rng`` gives the same bits on any number of
    threads, provided the value ``fun`` returns for a point does not depend
    on the rest of its batch, and a stochastic ``fun`` draws its randomness
    from what it is passed (the points, or ``sample_seeds``).

    A callable ``directions`` must carry its row count as an attribute
    ``count`` (an int): the budget check needs K before a step starts.
    """
    if not callable(fun):
        raise TypeError(f"fun must be callable, not {type(fun).__name__}")
    x_start = np.array(x0, dtype=np.float64) if np.asarray(x0).dtype.kind in "iuf" else None
    if x_start is None or x_start.ndim != 1 or x_start.size == 0:
        raise ValueError(f"x0 must be a non-empty 1-D array of real numbers, not {np.asarray(x0).shape} "
                         f"{np.asarray(x0).dtype}")
    if not np.isfinite(x_start).all():
        raise ValueError("x0 must be finite")
    d = x_start.size
    lower, upper = _bounds(bounds, d)
    if lower is not None and upper is not None and not ((lower <= x_start) & (x_start <= upper)).all():
        raise ValueError("x0 must lie inside bounds")
    draw = _perturbation(perturbation, d)
    alpha_value = level(alpha, "alpha", low_open=True)
    eta_value = level(eta, "eta", low_open=True)
    if eta_value >= 1.0:
        raise ValueError(f"eta must be below 1, not {eta_value}")
    samples = count(n_samples, "n_samples") if n_samples is not None else max(100, math.ceil(50 / alpha_value))
    tail = math.ceil(alpha_value * samples)
    if tail < MIN_TAIL:
        warnings.warn(f"n_samples = {samples} leaves {tail} samples in the tail at alpha = {alpha_value}: the "
                      f"steps' error rate may exceed eta; {MIN_TAIL} or more keep it at eta", RuntimeWarning,
                      stacklevel=2)
    most_samples = count(max_samples, "max_samples") if max_samples is not None else 8 * samples
    if most_samples < samples:
        raise ValueError(f"max_samples ({most_samples}) must be at least n_samples ({samples})")
    factors = {}
    for name, value, low in [("sample_growth", sample_growth, 1.0), ("expand", expand, 1.0)]:
        number = _positive_real(value, name)
        if number < low:
            raise ValueError(f"{name} must be at least {low}, not {number}")
        factors[name] = number
    contract_value = _positive_real(contract, "contract")
    if not contract_value < 1.0:
        raise ValueError(f"contract must be in (0, 1), not {contract_value}")
    widths = None if lower is None or upper is None else upper - lower
    step_value = _positive_real(step, "step") if step is not None else (
        0.5 if widths is None else min(0.5, 0.25 * float(widths.min())))
    tolerance = _positive_real(step_tolerance, "step_tolerance")
    decrease = _non_negative_real(sufficient_decrease, "sufficient_decrease")
    if callable(directions):
        rows = getattr(directions, "count", None)
        if not isinstance(rows, int) or isinstance(rows, bool) or rows < 1:
            raise TypeError("a callable directions must carry its row count as an int attribute `count` >= 1")
        n_directions: int | None = rows
        supplier = directions
    else:
        n_directions = None if directions is None else count(directions, "directions")
        supplier = None
    resamples = None if n_resamples is None else count(n_resamples, "n_resamples")
    budget = count(max_evaluations, "max_evaluations")
    deadline = None if max_time is None else time.monotonic() + _positive_real(max_time, "max_time")
    if callback is not None and not callable(callback):
        raise TypeError(f"callback must be callable, not {type(callback).__name__}")
    sequence = rng if isinstance(rng, np.random.SeedSequence) else np.random.SeedSequence(
        None if rng is None else _entropy(rng))
    settings = Settings(d, alpha_value, eta_value, samples, most_samples, factors["sample_growth"], resamples,
                        tolerance, factors["expand"], contract_value, step_value * 2.0**10, decrease,
                        n_directions, flag(reuse_success, "reuse_success"), lower, upper, budget,
                        flag(sample_seeds, "sample_seeds"))
    generator = np.random.Generator(np.random.PCG64(sequence))
    entropy = sequence.entropy
    state = SearchState(x=x_start.copy(), x0=x_start.copy(), step=step_value, n_samples=samples,
                        last_direction=None, nit=0, nfev=0, generator_state=dict(generator.bit_generator.state),
                        seed=entropy,
                        history={name: [] for name in HISTORY})
    search = _Search(fun, tuple(args), settings, draw, supplier, state)
    if search.step_cost() + search.final_cost() > budget:
        raise ValueError(f"max_evaluations ({budget}) is below one step and the final test "
                         f"({search.step_cost() + search.final_cost()} evaluations at n_samples = {samples})")
    bar = _progress(flag(progress, "progress"), budget)
    try:
        status = _run(search, deadline, callback, bar)
        return search.finish(status)
    finally:
        if bar is not None:
            bar.close()


def _run(search: _Search, deadline: float | None, callback: Callable[[SearchResult], Any] | None,
         bar: Any) -> int:
    s, st = search.settings, search.state
    while True:
        if st.step < s.step_tolerance:
            return SUCCESS
        if deadline is not None and time.monotonic() >= deadline:
            return TIME
        if st.nfev + search.step_cost() + search.final_cost() > s.max_evaluations:
            return BUDGET
        before = st.nfev
        search.one_step()
        if bar is not None:
            bar.update(st.nfev - before)
            bar.set_postfix_str(f"CVaR {st.history['cvar'][-1]:.6g}, step {st.step:.3g}, n {st.n_samples}")
        if callback is not None:
            intermediate = SearchResult(x=st.x.copy(), fun=st.history["cvar"][-1], nit=st.nit, nfev=st.nfev,
                                        step=st.step)
            try:
                callback(intermediate)
            except StopIteration:
                return CALLBACK


def _positive_real(value: Any, name: str) -> float:
    number = _real(value, name)
    if not number > 0:
        raise ValueError(f"{name} must be positive, not {number}")
    return number


def _non_negative_real(value: Any, name: str) -> float:
    number = _real(value, name)
    if not number >= 0:
        raise ValueError(f"{name} must not be negative, not {number}")
    return number


def _real(value: Any, name: str) -> float:
    number = real(value, name)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, not {number}")
    return number


def _entropy(rng: Any) -> int:
    if isinstance(rng, (bool, np.bool_)) or not isinstance(rng, (int, np.integer)):
        raise TypeError(f"rng must be None, an int or a SeedSequence, not {type(rng).__name__}")
    value = int(rng)
    if value < 0:
        raise ValueError(f"rng must not be negative, not {value}")
    return value
