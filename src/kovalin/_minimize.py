"""kovalin.minimize: risk-averse search on the package's primitives.

Two methods, each an engine behind one interface (_engine.py): the
population search (_population.py, the default), CMA-ES on sample CVaRs
over perturbations that a generation's candidates share, and the direct
search (_search.py), whose steps are paired tests of candidates against
the incumbent. ``minimize`` is a shell: its options are read through one
table (_options.py), a call is made into its searches (_setup.py), and one
run (_run.py) advances them a round at a time (_rounds.py), their batches
going to ``fun`` on the chosen workers (_workers.py), each round kept in a
checkpoint (_checkpoint.py), every search ending with the same final test
of its answer against its start.
"""

from __future__ import annotations

import os
import textwrap
from collections.abc import Callable, Sequence
from typing import Any

import numpy.typing as npt

from kovalin import _options
from kovalin._arguments import RNGLike
from kovalin._options import UNSET
from kovalin._result import SearchResult
from kovalin._run import Run
from kovalin._setup import prepare

__all__ = ["SearchResult", "minimize"]


def minimize(fun: Callable[..., Any], x0: npt.ArrayLike, *, perturbation: Any = UNSET, scenarios: Any = UNSET,
             alpha: float = UNSET,
             eta: float = UNSET, method: str = UNSET, population: int | None = UNSET, risk_every: int = UNSET,
             ipop: int = UNSET, step_eta: float = UNSET, bounds: Any = UNSET, boundary: str | None = UNSET,
             n_samples: int | None = UNSET, max_samples: int | None = UNSET, sample_growth: float = UNSET,
             final_samples: int | None = UNSET,
             n_resamples: int | None = UNSET, step: float | None = UNSET, step_tolerance: float | None = UNSET,
             expand: float = UNSET, contract: float = UNSET, sufficient_decrease: float = UNSET,
             directions: int | Callable[..., Any] | None = UNSET, reuse_success: bool = UNSET,
             max_evaluations: int = UNSET, max_time: float | None = UNSET, args: Sequence[Any] = UNSET,
             rng: RNGLike = UNSET, callback: Callable[[SearchResult], Any] | None = UNSET, progress: bool = UNSET,
             sample_seeds: bool = UNSET, workers: int | Callable[..., Any] | None = UNSET,
             batch_size: int | None = UNSET, checkpoint: str | os.PathLike[str] | None = UNSET,
             checkpoint_key: str | None = UNSET, checkpoint_interval: float = UNSET, relative: bool = UNSET,
             max_evaluations_total: int | None = UNSET, failure_value: float | None = UNSET) -> SearchResult:
    options = {name: value for name, value in locals().items() if name not in ("fun", "x0")}
    given = _options.Given(options)
    with Run(fun, prepare(fun, x0, given)) as run:
        return run.result()


_HEAD = """
    fun : callable
        ``fun(points, *args) -> values``: vectorised, an (N, d) float64 array
        of points in, N real values out. With ``sample_seeds=True`` it is
        called as ``fun(points, *args, sample_seeds=seeds)``, ``seeds`` an
        (N,) uint64 array holding the same seed for every point of one
        perturbation sample, so that a stochastic ``fun`` can draw its own
        randomness in common for the incumbent and its candidates (the way
        for a ``fun`` that draws its own randomness). With ``scenarios``,
        ``fun(points, scenarios, *args)``, ``scenarios`` the (N, k) rows
        aligned with the points.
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
"""
minimize.__doc__ = """Minimise the risk of ``fun`` under implementation noise.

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

""" + textwrap.indent(_options.parameters_section(_HEAD), "    ") + """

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
minimize.__signature__ = _options.signature(minimize)  # type: ignore[attr-defined]
