"""The result of a search: a dict with attribute access, as
``scipy.optimize.OptimizeResult``."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

Float64Array = npt.NDArray[np.float64]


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
        ``1 - eta / 2``. The upper one understates the risk more often than
        ``eta / 2``, the more so for skewed values and small tails (the
        guide's "The risk of given points" gives the measured rates).
    improvement, improvement_lci : float
        risk(x0) - risk(x) from the final paired test of x against x0 on
        fresh common perturbations, and its lower confidence limit at
        ``eta / 2``: the statement for the whole run, a claim false in at
        most about ``eta`` of the runs (see ``minimize``'s ``eta``).
    nit, nfev : int
        Steps (generations) taken, and evaluations of f over every call
        of the run (a resumed run's ends taken back included; never above
        the last ``max_evaluations``).
    status, success, message
        Why the search stopped (0: step tolerance, 1: budget, 2: time, 3:
        the population's covariance reached a condition number of 1e14, 4:
        the population's sigma stopped shrinking at ``max_samples``, 5: the
        search diverged where no finite box holds it (sigma past 1e20 times
        its start, or the point past 1e100 times ``max(1, ||x0||)``), 6:
        every evaluation of ``fun`` failed, in the run or in its final test
        (whatever else stopped it), 99: the callback), as in
        scipy.optimize; 0, 3 and 4 are successes.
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
    nfail, nfail_share : int, float
        The values of ``fun`` counted as ``failure_value`` (0 without it),
        and their share of ``nfev``.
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
        ``max_evaluations_total`` is given (with those of the choices a
        reopened restart took back); and the evaluations and failures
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
    nfail_share: float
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


__all__ = ["SearchResult"]
