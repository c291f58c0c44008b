"""Searches advanced together, a round at a time.

In a round every search still running asks for its next evaluations (a
step, a choice among its answers, or its final test); all the plans' points
go to ``fun`` as one batch, the plans' tests go to ``compare`` in as few
calls as their shapes allow (one per distinct candidate count, sample count
and level, each search with its own seed), every engine is told its
values, and only then is each outcome committed. A round is the unit a
checkpoint records.
"""

from __future__ import annotations

import time
from collections import defaultdict
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin._checkpoint.keeper import Keeper
from kovalin._engine import Engine, FinalOutcome
from kovalin._plans import FinalPlan, Plan, StepPlan, TestKey
from kovalin._risk import compare_groups, improvements, risk_limits
from kovalin._status import CALLBACK
from kovalin._workers import Evaluator

Float64Array = npt.NDArray[np.float64]


def evaluate(searches: list[Engine], plans: list[Plan], evaluator: Evaluator) -> list[Float64Array]:
    """f at every plan's points, in one batch, as (n, centres, 1) arrays; a
    value that is not finite is counted as the search's failure_value, or
    refused."""
    if len(plans) == 1:
        points, seeds, scenarios = plans[0].points, plans[0].seeds, plans[0].scenarios
    else:
        points = np.concatenate([p.points for p in plans])
        seeds = None if plans[0].seeds is None else np.concatenate([p.seeds for p in plans if p.seeds is not None])
        scenarios = None if plans[0].scenarios is None else np.concatenate(
            [p.scenarios for p in plans if p.scenarios is not None])
    values = evaluator(points, seeds, scenarios)
    edges = np.cumsum([0] + [len(p.points) for p in plans])
    finite = bool(np.isfinite(values).all())
    parts = []
    for search, plan, a, b in zip(searches, plans, edges[:-1], edges[1:]):
        part = values[a:b]  # the evaluator's own array: replaced in place
        bad = None if finite else np.flatnonzero(~np.isfinite(part))
        if bad is not None and bad.size:
            penalty = search.settings.failure_value
            if penalty is None:
                i = int(bad[0])
                raise ValueError(f"fun returned {part[i]} at point {i} of {plan.what}: {plan.points[i].tolist()}"
                                 " (pass failure_value to count such values as a penalty)")
            part[bad] = penalty
            plan.failures = int(bad.size)
        parts.append(part.reshape(plan.n, len(plan.centres), 1))
    return parts


def tested(searches: list[Engine], plans: list[Plan], values: list[Float64Array]) -> list[Any]:
    """Each plan's test outcome (None for a plan without a test), the plans
    of one key in one batched call."""
    groups: dict[TestKey, list[int]] = defaultdict(list)
    for i, plan in enumerate(plans):
        if plan.test is not None:
            groups[plan.test].append(i)
    outcomes: list[Any] = [None] * len(plans)
    for key, members in groups.items():
        alpha = searches[members[0]].settings.alpha
        test = _finals if isinstance(plans[members[0]], FinalPlan) else _steps
        for i, outcome in zip(members, test([plans[i] for i in members], [values[i][..., 0] for i in members],
                                            key, alpha)):
            outcomes[i] = outcome
    return outcomes


def _steps(plans: list[Plan], values: list[Float64Array], key: TestKey, alpha: float) -> list[Any]:
    # The risk is the upper CVaR of f: compare the lower tails of -f. A row
    # of zeros beside the candidates gives the incumbent's own risk from the
    # same replicates (0 - CVaR(-f) = risk).
    k, n, resamples, eta = key
    candidates = np.zeros((len(plans), k + 1, n))
    incumbents = np.empty((len(plans), n))
    for g, v in enumerate(values):
        losses = -v
        candidates[g, :k] = losses[:, 1:].T
        incumbents[g] = losses[:, 0]
    lci, uci, estimate = compare_groups(candidates, incumbents, alpha, eta, resamples,
                                        [p.compare_seed for p in plans])
    return [(lci[g], uci[g], estimate[g]) for g in range(len(plans))]


def _finals(plans: list[Plan], values: list[Float64Array], key: TestKey, alpha: float) -> list[FinalOutcome]:
    """Each final test's outcome from its values (centres x, then x0): x
    against x0 (estimate, lower limit), and the risk at x (estimate, lower
    and upper limits), both from the plan's compare seed."""
    _, _, resamples, level = key
    answers = np.array([v[:, 0] for v in values])
    starts = np.array([v[:, 1] for v in values])
    seeds = [p.compare_seed for p in plans]
    improvement, improvement_lci = improvements(answers, starts, alpha, level, resamples, seeds)
    fun, low, high = risk_limits(answers, alpha, level, resamples, seeds)
    return [((float(improvement[g]), float(improvement_lci[g])), (float(fun[g]), float(low[g]), float(high[g])))
            for g in range(len(plans))]


def run(searches: list[Engine], evaluator: Evaluator, deadline: float | None,
        notify: Callable[[Engine], bool], keeper: Keeper) -> None:
    """Rounds until every search has ended. ``notify`` is told of each
    step, and returns False to stop that search; ``keeper`` records the
    completed rounds."""
    while True:
        live = [search for search in searches if search.state.status is None]
        if not live:
            return
        out_of_time = deadline is not None and time.monotonic() >= deadline
        plans = [search.ask(out_of_time) for search in live]
        values = evaluate(live, plans, evaluator)
        outcomes = tested(live, plans, values)
        commits = [search.tell(plan, v, outcome) for search, plan, v, outcome in zip(live, plans, values, outcomes)]
        # A state half committed (Ctrl-C among the commits) is never written.
        keeper.committing = True
        for commit in commits:
            commit()
        keeper.committing = False
        for search, plan in zip(live, plans):
            if isinstance(plan, StepPlan) and not notify(search):
                search.state.stopping = CALLBACK
        keeper.round()
