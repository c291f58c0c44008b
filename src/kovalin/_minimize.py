"""kovalin.minimize: risk-averse search on the package's primitives.

Two methods, each an engine behind one interface (_engine.py): the
population search (_population.py, the default), CMA-ES on sample CVaRs
over perturbations that a generation's candidates share, and the direct
search (_search.py), whose steps are paired tests of candidates against
the incumbent. Several searches (restarts) advance together, a round at a
time (_rounds.py); their batches of points go to ``fun`` on the chosen
workers (_workers.py), each round can be written to a checkpoint
(_checkpoint.py), and every search ends with the same final test of its
answer against its start.
"""

from __future__ import annotations

import contextlib
import dataclasses
import importlib
import math
import os
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from kovalin import _api, _checkpoint, _fingerprint, _population_file, _restarts, _resume, _rounds
from kovalin._arguments import RNGLike, count, flag, generator_from, level, real, real_array
from kovalin._engine import FINAL_TAIL, Engine, final_sample_count
from kovalin._population import Population, PopulationSettings
from kovalin._population import fresh_state as fresh_population
from kovalin._search import BOUNDARIES, HISTORY, Search, SearchState, Settings
from kovalin._workers import Evaluator, Objective

__all__ = ["SearchResult", "minimize"]

Float64Array = npt.NDArray[np.float64]

# The defaults that reached the risk-averse optimum with the fewest
# evaluations on the tuning half of bench/bench_risk_suite.py: few
# directions and few samples per step, grown only when a step is
# inconclusive.
DIRECTIONS = 4
LEAST_SAMPLES = 10
MOST_SAMPLES = 16  # times n_samples
SAMPLE_GROWTH = 1.5
STEP_ETA = 0.8
# The population search's first sample size and its population in
# multiples of CMA-ES's default, 4 + floor(3 ln d): of the twelve settings
# tried on the tuning split of bench/bench_risk_suite.py (d = 2 to 20,
# bench/risk_tuning.py), n0 = 3 with twice the population had the largest
# sum of both areas (0.956 and 0.622, against 0.957 and 0.577 for n0 = 5
# with the default population).
POPULATION_SAMPLES = 3
POPULATION_FACTOR = 2
METHODS = ("direct", "population")
# Options of one method alone, refused by name with the other.
DIRECT_ONLY = ("step_eta", "n_resamples", "expand", "contract", "sufficient_decrease", "directions",
               "reuse_success")
POPULATION_ONLY = ("population", "risk_every", "ipop")
# The default step_tolerance: a tenth of the perturbation's smallest scale
# (a design resolved finer than its own tolerance is made no better), at
# most a sixteenth of the first step; 1e-6 without a scale.
TOLERANCE_OF_SCALE, TOLERANCE_WITHOUT_SCALE = 0.1, 1e-6
SCALE_SEED, SCALE_DRAWS = 20261221, 1000
# The population ends when sigma has not halved in this many generations at
# max_samples: 10 + ceil(30 d / lambda).
STAGNATION_GENERATIONS, STAGNATION_PER_D = 10, 30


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
        The bootstrap percentile limits of that estimate at ``eta / 2`` and
        ``1 - eta / 2``.
    improvement, improvement_lci : float
        risk(x0) - risk(x) from the final paired test of x against x0 on
        fresh common perturbations, and its lower confidence limit at
        ``eta / 2``: the statement for the whole run, a claim false in at
        most about ``eta`` of the runs (see ``minimize``'s ``eta``).
    nit, nfev : int
        Steps (generations) taken, and evaluations of f (never above
        ``max_evaluations``).
    status, success, message
        Why the search stopped (0: step tolerance, 1: budget, 2: time, 3:
        the population's covariance reached a condition number of 1e14, 4:
        the population's sigma stopped shrinking at ``max_samples``, 99: the
        callback), as in scipy.optimize; 0, 3 and 4 are successes.
    sigma, n_samples
        The population's final sigma and sample size (the direct search:
        ``step`` and ``n_samples``).
    population, ipop_restarts, run_answers
        The population search: the last run's population, the IPOP
        restarts made (see ``ipop``), and each run's answer, in order (``x``
        is the one chosen among them).
    history : dict of ndarray
        The population search, one entry per generation: ``x`` (the mean,
        projected into the box, at its start), ``sigma``, ``n_samples``,
        ``population`` (its run's), ``best`` (the best candidate's score, biased low by the selection
        it made), ``cvar`` (the mean's risk from the generation's
        perturbations, fresh for it, every ``risk_every`` generations; NaN
        between), ``cvar_low`` and ``cvar_high`` (its bootstrap limits at
        the final test's levels), ``correlation`` (the halves' rank correlation, NaN when
        undefined) and ``nfev``. The direct search, one entry per step:
        ``x`` (the incumbent at its start), ``step``, ``n_samples``,
        ``direction`` (the accepted direction, NaN when none), ``accepted``
        (its index in the step's set, -1 when none), ``cvar``, ``cvar_low``
        and ``cvar_high`` (the incumbent's risk from the step's own fresh
        samples, and its bootstrap limits at the step's level), and ``nfev``
        (evaluations when the step ended).
    nfail : int
        The values of ``fun`` counted as ``failure_value`` (0 without it).
    resumed : bool
        Whether the search was read from ``checkpoint``: a finished file's
        result is returned as stored, without calling ``fun`` again.
    seed : int or sequence of int
        The entropy of the search's ``SeedSequence``: ``rng=seed`` replays a
        run begun with ``rng=None`` or an int bit for bit.
    spawn_key : tuple of int
        The ``SeedSequence``'s spawn key: ``rng=np.random.SeedSequence(seed,
        spawn_key=spawn_key)`` replays the run, or any one restart of a run
        with many.
    restarts, best, choice_risks, nfev_choice, nfev_total, nfail_total
        With many starting points (``x0`` of shape (r, d)) only: the r
        results, one per row of ``x0``, each with its own final test; the
        index of the chosen one, whose fields the result also holds at its
        top level; the restarts' answers' risks on one fresh set of common
        perturbations, whose least chose ``best`` (their differences are
        seen with the noise they share cancelled, unlike the restarts' own
        separate estimates); the evaluations of that choice and of the
        report on the chosen answer, ``(r + 2) * max(max_samples, ceil(50 /
        alpha))``, paid beyond the restarts' own budgets unless
        ``max_evaluations_total`` is given; and the evaluations and failures
        of everything together. At the top level ``fun``, ``fun_limits``,
        ``improvement`` and ``improvement_lci`` are the report's: the chosen
        answer and its start on a second fresh set, since the samples that
        chose a point overstate how good it is.
    """

    # The fields, typed for checkers: a misspelt field is an error there,
    # as it is an AttributeError here. A method's own fields (``sigma`` or
    # ``step``) and those of many starts exist only where they apply.
    x: Float64Array
    fun: float
    fun_limits: tuple[float, float]
    improvement: float
    improvement_lci: float
    nit: int
    nfev: int
    status: int
    success: bool
    message: str
    sigma: float
    step: float
    n_samples: int
    history: dict[str, Float64Array]
    seed: Any
    spawn_key: tuple[int, ...]
    restarts: list[SearchResult]
    best: int
    nfev_total: int
    choice_risks: tuple[float, ...]
    nfev_choice: int
    nfail_total: int
    nfail: int
    resumed: bool
    restart: int

    if not TYPE_CHECKING:
        def __getattr__(self, name: str) -> Any:
            try:
                return self[name]
            except KeyError:
                raise AttributeError(name) from None

    def __setattr__(self, name: str, value: Any) -> None:
        self[name] = value

    def plot(self, file: str | os.PathLike[str] | None = None, *, alpha: float | None = None) -> Any:
        """The run drawn with matplotlib (which must be installed): the risk
        from fresh samples with its limits and the final test's, the step
        size or sigma, and the samples per step, against the evaluations.

        Parameters
        ----------
        file : str or path-like, optional
            Also save the figure there (``Figure.savefig``).
        alpha : float, optional
            The run's tail level, for the risk axis's label.

        Returns
        -------
        matplotlib.figure.Figure
        """
        if "history" not in self:
            raise ValueError("only the result of minimize holds the history to plot")
        from kovalin import _plot
        return _plot.plot(self, file, alpha=alpha)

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


def _bounds(bounds: Any, d: int) -> tuple[Float64Array | None, Float64Array | None]:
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


def _perturbation(perturbation: Any, d: int) -> Callable[[np.random.Generator, int], Float64Array]:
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
             eta: float = 0.05, method: str = "population", population: int | None = None, risk_every: int = 10,
             ipop: int = 0,
             step_eta: float = STEP_ETA, bounds: Any = None, boundary: str | None = None,
             n_samples: int | None = None,
             max_samples: int | None = None, sample_growth: float = SAMPLE_GROWTH, n_resamples: int | None = None,
             step: float | None = None, step_tolerance: float | None = None, expand: float = 2.0, contract: float = 0.5,
             sufficient_decrease: float = 1e-3, directions: int | Callable[..., Any] | None = None,
             reuse_success: bool = True, max_evaluations: int = 100_000, max_time: float | None = None,
             args: Sequence[Any] = (), rng: RNGLike = None, callback: Callable[[SearchResult], Any] | None = None,
             progress: bool = False, sample_seeds: bool = False, workers: int | Callable[..., Any] | None = None,
             batch_size: int | None = None, checkpoint: str | os.PathLike[str] | None = None,
             checkpoint_key: str | None = None, checkpoint_interval: float = 1.0,
             failure_value: float | None = None, max_evaluations_total: int | None = None,
             relative: bool = False) -> SearchResult:
    """Minimise the risk of ``fun`` under implementation noise.

    The risk of a point x is the upper-tail CVaR at ``alpha`` of
    ``f(x + xi)``, the mean of the worst (largest) ``alpha``-fraction of f's
    values, ``xi`` being the implementation noise ``perturbation``;
    ``alpha = 1`` gives the mean, for risk-neutral noisy problems.

    By default (``method="population"``) the search is CMA-ES on sample
    CVaRs with common random numbers and a growing sample (see
    ``method``). With ``method="direct"``, each step draws fresh
    perturbations xi_1..xi_n and a fresh set of K directions, probes f at
    the incumbent x + xi_i and at every candidate x + s * d_j + xi_i
    (common random numbers), and compares all candidates
    with the incumbent in one :func:`kovalin.compare` call, each at level
    ``step_eta / K``. It then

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
    x0 : array_like, shape (d,) or (r, d)
        The starting point (inside ``bounds``); or r of them, for r
        independent searches (restarts) advanced together: their points go
        to ``fun`` in the same batches and their tests to ``compare`` in the
        same calls. Restart i has the seed stream
        ``SeedSequence(entropy, spawn_key=spawn_key + (i,))`` of ``rng``'s
        sequence and gives the bits of a single search from ``x0[i]`` with
        that stream; ``max_evaluations`` is each restart's own (see
        ``max_evaluations_total``). The best is chosen at the end by one
        comparison on common fresh perturbations (see ``best``).
    perturbation : float, array_like of shape (d,), or callable
        The implementation noise: a Gaussian scale, one scale per
        coordinate, or ``perturbation(generator, n)`` drawing an (n, d)
        array from a ``numpy.random.Generator`` (see ``relative``).
    alpha : float, optional
        The tail level of the risk, in (0, 1].
    eta : float, optional
        The error level of the final test, in (0, 1): ``improvement_lci``
        and ``fun_limits``, the run's claim. Its limits are taken at ``eta /
        2``: percentile limits from a tail of 50 are too narrow for skewed
        values. With f pure noise the claim of an improvement was false in
        2.6 %, 3.0 % and 3.3 % of 5000 runs at ``eta = 0.05`` (0.60 %, 0.58 %
        and 0.66 % at 0.01) for normal, lognormal(1.5) and Pareto(2.5)
        values, and 4.1 % (1.26 %) for Pareto(1.5), of infinite variance.
    method : "direct" or "population", optional
        The search. "population" (the default): CMA-ES (Hansen's
        tutorial, 2016) on sample CVaRs: each generation
        draws ``population`` candidates from N(m, sigma^2 C) and one fresh
        set of ``n_samples`` perturbations shared by all of them, ranks the
        candidates by their sample risk over that set and updates m, sigma
        and C from the ranking; the sample grows by ``sample_growth`` while
        the rankings on its two halves agree poorly (a running mean of their
        Spearman correlation below 0.5), up to ``max_samples``. It has no
        per-step test: its steps are a ranking, not a claim, and the final
        test is the run's one statement. A candidate outside ``bounds`` is
        evaluated at its projection and ranked with a penalty on the
        distance; the answer ``x`` is the mean projected into the box.
        "direct": the direct search described above, each step a paired
        test at ``step_eta``. Options of the other method are refused by
        name.
    population : int, optional
        ``method="population"``: the candidates per generation (default
        ``2 * (4 + floor(3 ln d))``, twice CMA-ES's, at least 2).
    risk_every : int, optional
        ``method="population"``: every ``risk_every`` generations the mean
        is evaluated too, at that generation's perturbations (fresh for it,
        counted in ``nfev``), for ``history["cvar"]``, the callback and the
        progress bar; 0 never.
    ipop : int, optional
        ``method="population"``: the most IPOP restarts (default 0). A
        search that ends by its own rule (status 0, 3 or 4) while the
        budget has room for another generation begins again from ``x0``
        with the first step and sample size and twice the population. When
        it ends, the runs' answers are evaluated on one set of common fresh
        perturbations (``ceil(50 / alpha)`` or ``max_samples``, whichever
        is more, each), the least risk is the answer, and the final test
        reports on it from perturbations of its own.
    step_eta : float, optional
        The error level of each step's decision, in (0, 1), split over the
        step's K candidates. The default, 0.8, makes each step a loose
        filter that moves fast (see ``n_samples``); the final test at
        ``eta`` is what the run promises.
    bounds : scipy.optimize.Bounds or sequence of (low, high), optional
        The box of the design, as scipy.optimize takes it (an infinite or
        None end for no bound, low == high for a fixed coordinate): the
        incumbent and every candidate stay inside it, and near a face the
        directions hold the face's inward normal. The probes ``x + xi``
        are as drawn, inside the box or not (see ``boundary``).
    boundary : None, "clip" or "reflect", optional
        What ``fun`` gets for a probe outside ``bounds``: the probe as drawn
        (None, the default: the risk of the model as written), the nearest
        point of the box ("clip"), or the probe folded back in, as a mirror
        at each face would ("reflect"). Clipping and reflection are other
        objectives, for a ``fun`` that cannot take points outside the box;
        everything reported is then their risk.
    n_samples : int, optional
        Perturbations per step at the start: for the population search a
        generation's (default 3, at least 2: the rule compares two halves);
        for the direct search (default ``ceil(1 / alpha)``, at least 10: one
        sample in the tail). Small samples move fast
        because the candidates share the incumbent's perturbations, but with
        fewer than 50 in the tail the bootstrap's limits are too narrow for
        a small ``step_eta``: at ``step_eta = 0.05`` and ``alpha = 0.1``, 10
        samples let a step accept a candidate no better than the incumbent
        in about 23 % of the steps when f is pure noise. Take ``ceil(50 /
        alpha)`` or more for steps at level ``step_eta``. The final test
        always takes at least ``ceil(50 / alpha)``, so its limits hold their
        level.
    max_samples : int, optional
        The most perturbations per step (default ``max(n_samples, ceil(50 /
        alpha))`` for the population search, the final test's tail of 50;
        ``16 * n_samples`` for the direct search).
    sample_growth : float, optional
        The factor on ``n_samples`` after an inconclusive step (direct) or
        a generation whose ranking was mostly noise (population), above 1
        (1 itself is refused: an inconclusive step would then neither grow
        nor contract).
    n_resamples : int, optional
        Bootstrap replicates per step; at least ``10 * K / step_eta + 1``,
        which is also the default (or 1000, if larger).
    step : float, optional
        The initial step size, or the population's sigma (default 0.5, at
        most a quarter of the smallest box width).
    step_tolerance : float, optional
        The search stops (successfully) once the step is below it (for the
        population, sigma times the root of C's largest eigenvalue). The
        default is a tenth of the perturbation's smallest scale (its
        smallest positive standard deviation, at x0 for a relative one; a
        callable's from 1000 draws of a generator of its own), at most a
        sixteenth of the initial step, or 1e-6 without a scale: a design
        resolved much finer than its own tolerance is made no better. Pass
        a small value (1e-6) to spend the whole budget. An initial step
        below it is refused. The population search also ends (status 4)
        once sigma has not halved in ``10 + ceil(30 d / population)``
        generations at ``max_samples``: its ranking, as exact as the samples
        allow, no longer finds smaller steps.
    expand, contract : float, optional
        The step's factors after an acceptance (>= 1, capped at the first
        step times 2**10) and after a contraction (in (0, 1)).
    sufficient_decrease : float, optional
        c in the threshold c * s**2 (in f's units per squared unit of x).
    directions : int or callable, optional
        How many directions to take from a fresh random orthonormal basis
        and its negatives, at most 2 d (default 4, or 2 when d = 1); or
        ``directions(generator, x, step)`` returning an (int, d) array, its
        row count given as ``n_directions`` by ``directions.count``, see
        Notes.
    reuse_success : bool, optional
        Add the last accepted direction to each step's set.
    max_evaluations : int, optional
        The most evaluations of f (an int, or an integral float such as
        ``2e4``; so are the other counts), never exceeded: a step is taken only if
        it and the final test after it fit, at the most samples the step can
        leave.
    max_time : float, optional
        Seconds after which no further step starts (counted afresh when a
        checkpoint is resumed).
    args : tuple, optional
        Extra arguments of ``fun``; one that is not a tuple or list is a
        single argument, as in scipy.optimize.
    rng : None, int, SeedSequence, BitGenerator or Generator, optional
        The seed source of everything random in the search. A
        ``Generator`` (or ``BitGenerator``) gives 128 bits of entropy, and
        advances; the result's ``seed`` replays the run.
    callback : callable, optional
        ``callback(intermediate_result)`` after every step, with ``x``,
        ``nit``, ``nfev``, ``nfail``, ``n_samples``, ``fun`` and
        ``fun_limits``: for the population search the mean's latest risk
        from fresh samples and its limits at ``eta / 2`` (NaN before the
        first), with ``best`` (selection-biased), ``sigma``,
        ``correlation`` (the running mean that grows the sample) and
        ``decision`` ("more samples" or "same samples"); for the direct
        search the incumbent's risk from the step's samples and its limits
        at the step's level, with ``step`` and ``decision`` ("accepted",
        "contracted" or "more samples"); and ``restart``, the row of
        ``x0``, with many. ``tail`` is the number of samples in the tail
        behind ``fun``: below 50 or so, ``fun`` and its limits are mostly
        noise (a tail of one or two samples early on), so a stopping rule
        should look at ``fun_limits`` or wait for the tail to grow.
        Raising ``StopIteration`` ends that search (status 99).
    progress : bool, optional
        Show a progress bar (tqdm, if installed; else one line per step on
        standard error).
    sample_seeds : bool, optional
        See ``fun``.
    workers : int or map-like callable, optional
        Where ``fun`` runs. An int k splits each batch of points into k
        parts evaluated on k threads of this process at once (-1: one per
        CPU), for an objective that releases the interpreter lock (NumPy on
        large arrays, compiled code, a subprocess); a map-like callable
        ``workers(func, parts)`` (``multiprocessing.Pool.map``,
        ``concurrent.futures.Executor.map``, Dask's ``Client.map``, whose
        futures are waited on) gets the parts, one per CPU of this machine
        unless ``batch_size`` says otherwise, and ``func`` must then be
        picklable. Unlike ``scipy.optimize.differential_evolution``, where an
        int means a pool of processes, an int here means threads: pass a
        pool's ``map`` for processes. The result is the same, bit for bit,
        for every ``workers``. On Ctrl-C or an exception, calls running on
        threads are abandoned (each ends when it returns; the interpreter's
        exit waits for them); a map-like ``workers`` is waited on.
    batch_size : int, optional
        The most points in one call of ``fun``: a batch is split into as
        many parts as ``workers`` asks for, or more, so that none holds more
        points. A part should cost well above a worker's round trip.
    checkpoint : str or path-like, optional
        A file that holds the whole state of the search after every
        completed step (of every restart), replaced atomically. When it
        exists, the search resumes from it and ends with the bits of an
        uninterrupted run: it must have been written by a call with the
        same ``fun``, ``x0``, settings, ``args`` and ``rng`` (compared by a
        fingerprint that encodes values exactly and callables by their
        qualified names, closure cells, defaults and attributes, leaving
        out ``max_evaluations``, ``workers``, ``batch_size``, ``max_time``,
        ``callback``, ``progress`` and ``checkpoint_interval``); a
        different search's file is a ``ValueError`` that names the
        arguments that differ, a damaged, crafted or foreign file one that
        says why. A search that ended on its budget goes on under a larger
        ``max_evaluations``, with the bits of one uninterrupted run with
        that budget; a finished one is returned as stored (``resumed``),
        even if ``fun``'s code has changed since. A run holds a lock
        on ``checkpoint + ".lock"``: a second run on the same path is a
        ``ValueError``. Remove the file to start afresh.
    checkpoint_key : str, optional
        Says that a checkpoint written with the same key is the same
        search, for the parts of it the fingerprint cannot encode (a
        ``fun`` holding a lock or a compiled object, say), which are
        otherwise refused.
    checkpoint_interval : float, optional
        The least seconds between two writes of the checkpoint (default 1;
        0 writes after every round). It is also written when the run ends,
        by finishing, by Ctrl-C or by an exception (then as at its last
        completed round), so a kill loses at most this much work and a
        round.
    relative : bool, optional
        Whether the perturbation is relative to the point: what is made of
        x is then ``x + x * xi`` (elementwise, in that order) instead of ``x
        + xi``, with the same draws xi for the incumbent and every
        candidate of a step; ``perturbation=0.05, relative=True`` is a
        tolerance of 5 % (one standard deviation) on every coordinate. A
        coordinate at 0 is made exactly.
    max_evaluations_total : int, optional
        A budget for the whole run, restarts and the choice among them
        together: each of the r restarts gets ``(max_evaluations_total -
        (r + 2) * max(max_samples, ceil(50 / alpha))) // r``, or
        ``max_evaluations`` if that is given and smaller, and replays as a
        single search with that budget.
    failure_value : float, optional
        What a value of ``fun`` that is NaN or infinite counts as (a
        failed simulation, say): by default such a value is a
        ``ValueError``; with a finite ``failure_value`` it is replaced by
        it, a penalty, and ``nfail`` counts the replacements. Every risk and
        limit reported is then that of the penalised objective.

    Returns
    -------
    SearchResult
        See :class:`kovalin.SearchResult`.

    Notes
    -----
    Reproducible: the same ``rng`` gives the same bits on any number of
    threads, for every ``workers`` and ``batch_size`` and with any other
    restarts beside it, provided the value ``fun`` returns for a point does
    not depend on the rest of its batch, and a stochastic ``fun`` draws its
    randomness from what it is passed (the points, or ``sample_seeds``).

    A callable ``directions`` must carry its row count as an attribute
    ``count`` (an int): the budget check needs K before a step starts.
    """
    if not callable(fun):
        raise TypeError(f"fun must be callable, not {type(fun).__name__}")
    try:
        starts = np.array(x0, dtype=np.float64) if np.asarray(x0).dtype.kind in "iuf" else None
    except ValueError:  # ragged
        starts = None
    if starts is None or starts.ndim not in (1, 2) or starts.size == 0:
        raise ValueError("x0 must be a non-empty (d,) or (r, d) array of real numbers, not "
                         f"{_described(x0)}")
    if not np.isfinite(starts).all():
        raise ValueError("x0 must be finite")
    many = starts.ndim == 2
    starts = np.atleast_2d(starts)
    d = starts.shape[1]
    lower, upper = _bounds(bounds, d)
    if lower is not None and upper is not None and not ((lower <= starts) & (starts <= upper)).all():
        raise ValueError("x0 must lie inside bounds")
    if boundary not in BOUNDARIES:
        raise ValueError(f"boundary must be None, 'clip' or 'reflect', not {boundary!r}")
    draw = _perturbation(perturbation, d)
    alpha_value = level(alpha, "alpha", low_open=True)
    eta_value, step_level = level(eta, "eta", low_open=True), level(step_eta, "step_eta", low_open=True)
    for name, value in [("eta", eta_value), ("step_eta", step_level)]:
        if value >= 1.0:
            raise ValueError(f"{name} must be below 1, not {value}")
    if method not in METHODS:
        raise ValueError(f"method must be 'direct' or 'population', not {method!r}")
    given = {name: value for name, value in [
        ("step_eta", step_eta), ("n_resamples", n_resamples), ("expand", expand), ("contract", contract),
        ("sufficient_decrease", sufficient_decrease), ("directions", directions),
        ("reuse_success", reuse_success), ("population", population), ("risk_every", risk_every),
        ("ipop", ipop)]
        if value is not _DEFAULTS[name]}
    foreign = [name for name in (DIRECT_ONLY if method == "population" else POPULATION_ONLY) if name in given]
    if foreign:
        raise TypeError(f"method={method!r} does not take {', '.join(foreign)}")
    widths = None if lower is None or upper is None else upper - lower
    room = None if widths is None or not (np.isfinite(widths) & (widths > 0)).any() else float(
        widths[np.isfinite(widths) & (widths > 0)].min())
    step_value = _positive_real(step, "step") if step is not None else (0.5 if room is None else min(0.5, 0.25 * room))
    proportional = flag(relative, "relative")
    if step_tolerance is None:
        scale = _noise_scale(perturbation, draw, starts, proportional)
        tolerance = TOLERANCE_WITHOUT_SCALE if scale is None else min(TOLERANCE_OF_SCALE * scale,
                                                                       step_value / 16.0)
    else:
        tolerance = _positive_real(step_tolerance, "step_tolerance")
    if step_value < tolerance:
        what = "a quarter of the box's narrowest width" if step is None and room is not None else "the initial step"
        raise ValueError(f"the initial step ({step_value:.6g}, {what}) is below step_tolerance ({tolerance:.6g}): "
                         "the search would stop before its first step; pass a smaller step_tolerance")
    growth = _positive_real(sample_growth, "sample_growth")
    if not growth > 1.0:
        raise ValueError(f"sample_growth must be above 1, not {growth}: an inconclusive step must take more "
                         "samples")
    budget = _count(max_evaluations, "max_evaluations")
    total = None if max_evaluations_total is None else _count(max_evaluations_total, "max_evaluations_total")
    capped = max_evaluations is not _DEFAULTS["max_evaluations"]
    deadline = None if max_time is None else time.monotonic() + _positive_real(max_time, "max_time")
    if callback is not None and not callable(callback):
        raise TypeError(f"callback must be callable, not {type(callback).__name__}")
    # As scipy.optimize: a single extra argument need not be a tuple.
    extra = tuple(args) if isinstance(args, (tuple, list)) else (args,)
    sequence = rng if isinstance(rng, np.random.SeedSequence) else np.random.SeedSequence(
        None if rng is None else _entropy(rng))
    streams = _streams(sequence, len(starts)) if many else [sequence]
    labels = [f"restart {i}, " if many else "" for i in range(len(starts))]
    seeds = flag(sample_seeds, "sample_seeds")
    penalty = None if failure_value is None else _real(failure_value, "failure_value")
    interval = _non_negative_real(checkpoint_interval, "checkpoint_interval")
    searches: list[Engine]
    if method == "population":
        samples = _count(n_samples, "n_samples") if n_samples is not None else POPULATION_SAMPLES
        if samples < 2:
            raise ValueError(f"n_samples must be at least 2 for method='population', not {samples}: the sample "
                             "size grows by comparing the rankings on two halves of the sample")
        most_samples = _count(max_samples, "max_samples") if max_samples is not None else max(
            samples, math.ceil(FINAL_TAIL / alpha_value))
        if most_samples < samples:
            raise ValueError(f"max_samples ({most_samples}) must be at least n_samples ({samples})")
        budget = _share(budget, capped, total, len(starts), many, most_samples, alpha_value)
        lam = POPULATION_FACTOR * _api.cma_default_lambda(d) if population is None else _count(population,
                                                                                              "population")
        if lam < 2:
            raise ValueError(f"population must be at least 2, not {lam}")
        every = _non_negative_count(risk_every, "risk_every")
        most_restarts = _non_negative_count(ipop, "ipop")
        population_settings = PopulationSettings(d, alpha_value, eta_value, samples, most_samples, growth, lam,
                                                 step_value, tolerance, every, lower, upper, boundary, budget,
                                                 seeds, penalty, proportional,
                                                 STAGNATION_GENERATIONS + math.ceil(STAGNATION_PER_D * d / lam),
                                                 most_restarts)
        settings: Any = population_settings
        searches = [Population(population_settings, draw, fresh_population(row, population_settings, seq), i, label)
                    for i, (row, seq, label) in enumerate(zip(starts, streams, labels))]
        codec: _checkpoint.Codec = _population_file
    else:
        # At least 1 / alpha samples: with fewer the tail is still one
        # sample, the largest, whatever alpha.
        samples = _count(n_samples, "n_samples") if n_samples is not None else max(LEAST_SAMPLES,
                                                                                  math.ceil(1 / alpha_value))
        most_samples = _count(max_samples, "max_samples") if max_samples is not None else MOST_SAMPLES * samples
        if most_samples < samples:
            raise ValueError(f"max_samples ({most_samples}) must be at least n_samples ({samples})")
        budget = _share(budget, capped, total, len(starts), many, most_samples, alpha_value)
        expand_value = _positive_real(expand, "expand")
        if expand_value < 1.0:
            raise ValueError(f"expand must be at least 1.0, not {expand_value}")
        contract_value = _positive_real(contract, "contract")
        if not contract_value < 1.0:
            raise ValueError(f"contract must be in (0, 1), not {contract_value}")
        decrease = _non_negative_real(sufficient_decrease, "sufficient_decrease")
        if callable(directions):
            rows = getattr(directions, "count", None)
            if not isinstance(rows, int) or isinstance(rows, bool) or rows < 1:
                raise TypeError("a callable directions must carry its row count as an int attribute `count` >= 1")
            n_directions = rows
            supplier = directions
        else:
            n_directions = min(DIRECTIONS, 2 * d) if directions is None else _count(directions, "directions")
            if n_directions > 2 * d:
                raise ValueError(f"directions must be at most 2 d = {2 * d} (a basis and its negatives), "
                                 f"not {n_directions}")
            supplier = None
        resamples = None if n_resamples is None else _count(n_resamples, "n_resamples")
        direct_settings = Settings(d, alpha_value, eta_value, step_level, samples, most_samples, growth,
                                   resamples, tolerance, expand_value, contract_value, step_value * 2.0**10,
                                   decrease, n_directions, flag(reuse_success, "reuse_success"), lower, upper,
                                   boundary, budget, seeds, penalty, proportional)
        settings = direct_settings
        codec = _resume
        direct = [Search(direct_settings, draw, supplier, _fresh_state(row, step_value, samples, seq), i, label)
                  for i, (row, seq, label) in enumerate(zip(starts, streams, labels))]
        # Refused before the first evaluation: the largest step a run can
        # reach, and the first step with the final test after it.
        direct[0].resamples(direct_settings.most_candidates())
        searches = list(direct)
    if searches[0].cost_to_end() > budget:
        first = searches[0]
        grown = min(math.ceil(samples * growth), most_samples)
        allowed = f"max_evaluations ({budget})" if total is None else (
            f"the share of max_evaluations_total ({total}) that each restart gets ({budget})")
        raise ValueError(f"{allowed} is below one step and the final test after it "
                         f"({first.cost_to_end()} evaluations: n_samples = {samples} a step, up to "
                         f"{first.final_samples(grown)} for the final test)")
    show = flag(progress, "progress")
    path = None if checkpoint is None else Path(os.fspath(checkpoint))
    writer = None
    choice: _restarts.Choice | None = None
    if path is not None:
        fingerprint = _fingerprint_of(fun, starts if many else starts[0], perturbation, settings, step_value,
                                      directions, extra, rng, sequence, checkpoint_key)
        writer = _checkpoint.Writer(path, codec)
    try:
        if path is not None and os.path.lexists(path):
            expected = [_resume.Expected(row, None if rng is None else seq.entropy, tuple(seq.spawn_key))
                        for row, seq in zip(starts, streams)]
            states, stored = _checkpoint.load(path, fingerprint, settings, expected, codec)
            reopened = False
            for search, state in zip(searches, states):
                search.resume(state)
                search.resumed = True
                reopened = search.reopen() or reopened
            if many and stored is not None and not reopened:
                try:
                    choice = _restarts.read(stored, settings, len(searches))
                except _resume.Invalid as error:
                    raise ValueError(f"checkpoint {str(path)!r} holds a choice among the restarts that no run "
                                     f"of this search makes: {error}") from None
        keeper = _checkpoint.Keeper(None if writer is None else lambda: writer.save(
            fingerprint, [sr.state for sr in searches],
            None if keeper.choice is None else _restarts.entry(keeper.choice)), interval)
        keeper.choice = choice
        if path is not None and not os.path.lexists(path):
            keeper.write()
        return _run(searches, fun, extra, workers, batch_size, deadline, callback, show, budget, many, keeper,
                    sequence)
    finally:
        if writer is not None:
            writer.close()


def _run(searches: list[Engine], fun: Callable[..., Any], args: tuple[Any, ...], workers: Any,
         batch_size: int | None, deadline: float | None, callback: Callable[[SearchResult], Any] | None,
         show: bool, budget: int, many: bool, keeper: _checkpoint.Keeper,
         sequence: np.random.SeedSequence) -> SearchResult:
    """The rounds, from the searches' states to the result."""
    evaluator = Evaluator(Objective(fun, args), workers, batch_size)
    bar = _progress(show, budget * len(searches) + (_restarts.cost(searches[0].settings, len(searches)) if many
                                                    else 0))
    reported = {id(search): 0 for search in searches}

    def counted(search: Engine) -> None:
        if bar is not None:
            bar.update(search.state.nfev - reported[id(search)])
            reported[id(search)] = search.state.nfev

    for search in searches:
        counted(search)

    def notify(search: Engine) -> bool:
        counted(search)
        if bar is not None:
            bar.set_postfix_str(search.progress_text())
        if callback is None:
            return True
        intermediate = SearchResult(search.intermediate())
        if many:
            intermediate.restart = search.index
        try:
            callback(intermediate)
        except StopIteration:
            return False
        return True

    try:
        _rounds.run(searches, evaluator, deadline, notify, keeper)
        if many and keeper.choice is None:
            made = _restarts.choose(searches, evaluator, sequence)
            keeper.chose(made)
            if bar is not None:
                bar.update(made.nfev)
    except BaseException:
        # Ctrl-C or a failure: the calls of fun still running are abandoned,
        # the rounds completed are kept (unless the disk itself failed).
        evaluator.close(wait=False)
        with contextlib.suppress(OSError):
            keeper.flush()
        raise
    else:
        evaluator.close(wait=True)
        keeper.flush()
        for search in searches:
            counted(search)  # the final tests
    finally:
        if bar is not None:
            bar.close()
    results = [SearchResult(search.result(), resumed=search.resumed) for search in searches]
    if not many:
        return results[0]
    choice: _restarts.Choice = keeper.choice
    top = SearchResult(results[choice.best], restarts=results, best=choice.best, choice_risks=choice.risks,
                       nfev_choice=choice.nfev, nfev_total=sum(r.nfev for r in results) + choice.nfev,
                       nfail_total=sum(r.nfail for r in results) + choice.nfail)
    # The chosen answer's claim, from the report's own fresh samples.
    for name in ("fun", "fun_limits", "improvement", "improvement_lci"):
        top[name] = getattr(choice, name)
    return top


def _share(budget: int, capped: bool, total: int | None, restarts: int, many: bool, most_samples: int,
           alpha: float) -> int:
    """Each search's budget: ``max_evaluations``, or its share of
    ``max_evaluations_total`` once the choice among the restarts is paid
    for (no more than ``max_evaluations``, if that was given too)."""
    if total is None:
        return budget
    share = total if not many else (total - (restarts + 2) * final_sample_count(most_samples, alpha)) // restarts
    if share < 1:
        raise ValueError(f"max_evaluations_total ({total}) does not pay for the choice among {restarts} restarts "
                         f"({(restarts + 2) * final_sample_count(most_samples, alpha)} evaluations)")
    return min(budget, share) if capped else share


def _fingerprint_of(fun: Any, x0: Float64Array, perturbation: Any, settings: Any, step: float,
                    directions: Any, args: tuple[Any, ...], rng: Any, sequence: np.random.SeedSequence,
                    key: str | None) -> dict[str, str]:
    """One digest per argument that shapes the results, named by the
    argument, so that a checkpoint of another search is refused with what
    differs. ``max_evaluations`` is not one: a larger budget extends a run."""
    if key is not None and not isinstance(key, str):
        raise TypeError(f"checkpoint_key must be a str, not {type(key).__name__}")
    parts: dict[str, Any] = {"x0": x0, "step": step, "checkpoint_key": key,
                             "method": "population" if isinstance(settings, PopulationSettings) else "direct",
                             "rng": None if rng is None else (sequence.entropy, tuple(sequence.spawn_key),
                                                              sequence.pool_size)}
    parts.update({f"settings.{field.name}": getattr(settings, field.name) for field in dataclasses.fields(settings)
                  if field.name != "max_evaluations"})
    problem = {"fun": fun, "directions": directions, "args": args,
               "perturbation": perturbation if callable(perturbation) else np.asarray(perturbation, dtype=np.float64)}
    digests = {}
    for name, value in {**parts, **problem}.items():
        try:
            digests[name] = _fingerprint.fingerprint({name: value})
        except _fingerprint.Unencodable as error:
            if key is None:
                raise ValueError(f"cannot checkpoint this search: {error}, so a checkpoint of another search "
                                 "could not be told from this one's; pass checkpoint_key, a string that names "
                                 "this search, to say that a file written with the same key is the same "
                                 "search") from None
            # With a key, what can be encoded still counts; the rest is the key's word.
            digests[name] = _fingerprint.fingerprint({name: f"unencoded {type(value).__qualname__}"})
    return digests


def _described(value: Any) -> str:
    try:
        array = np.asarray(value)
    except ValueError:
        return "a ragged sequence"
    return f"{array.shape} {array.dtype}"


def _streams(sequence: np.random.SeedSequence, r: int) -> list[np.random.SeedSequence]:
    # What sequence.spawn(r) gives a fresh sequence, without counting the
    # children on the caller's own (a second call gets the same streams).
    return [np.random.SeedSequence(sequence.entropy, spawn_key=tuple(sequence.spawn_key) + (i,),
                                   pool_size=sequence.pool_size) for i in range(r)]


def _fresh_state(x0: Float64Array, step: float, n_samples: int, sequence: np.random.SeedSequence) -> SearchState:
    generator = np.random.Generator(np.random.PCG64(sequence))
    return SearchState(x=x0.copy(), x0=x0.copy(), step=step, n_samples=n_samples, last_direction=None, nit=0,
                       nfev=0, generator_state=dict(generator.bit_generator.state), seed=sequence.entropy,
                       spawn_key=tuple(sequence.spawn_key), history={name: [] for name in HISTORY})


def _noise_scale(perturbation: Any, draw: Callable[[np.random.Generator, int], Float64Array], starts: Float64Array,
                 relative: bool) -> float | None:
    """The perturbation's smallest positive scale (a standard deviation of
    a coordinate, at x0 for a relative one), or None: a callable's from
    SCALE_DRAWS draws of a generator of its own, every sum correctly
    rounded so that the value is the same everywhere."""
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


def _positive_real(value: Any, name: str) -> float:
    number = _real(value, name)
    if not number > 0:
        raise ValueError(f"{name} must be positive, not {number}")
    return number


def _count(value: Any, name: str) -> int:
    """A count as SciPy's users pass it: an int, or an integral float
    (``max_evaluations=2e4``)."""
    if isinstance(value, (float, np.floating)) and math.isfinite(value) and float(value).is_integer():
        return count(int(value), name)
    return count(value, name)


def _non_negative_count(value: Any, name: str) -> int:
    if value == 0 and isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(
            value, (bool, np.bool_)):
        return 0
    return _count(value, name)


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
    if isinstance(rng, (np.random.Generator, np.random.BitGenerator)):
        # 128 bits drawn from it, as compare draws its seed: the generator
        # advances, and the result's seed replays the run.
        high, low = (int(word) for word in generator_from(rng).integers(0, 2**64, size=2, dtype=np.uint64))
        return (high << 64) | low
    if isinstance(rng, (bool, np.bool_)) or not isinstance(rng, (int, np.integer)):
        raise TypeError("rng must be None, an int, a SeedSequence, a BitGenerator or a Generator, not "
                        f"{type(rng).__name__}")
    value = int(rng)
    if value < 0:
        raise ValueError(f"rng must not be negative, not {value}")
    return value


_DEFAULTS = minimize.__kwdefaults__ or {}
