"""Searches advanced together, a round at a time.

In a round every search still running plans its next step (or its final
test); all the plans' points go to ``fun`` as one batch, the plans' tests go
to ``compare`` in as few calls as their shapes allow (one per distinct
candidate count, sample count and level, each search with its own seed),
and then each plan is committed (a plan without a test, a population's
generation, from its values alone). A round is the unit a checkpoint
records.
"""

from __future__ import annotations

import time
from collections import defaultdict
from collections.abc import Callable
import numpy as np
import numpy.typing as npt

from kovalin._checkpoint.keeper import Keeper
from kovalin._engine import CALLBACK, Engine, Plan, compare_groups
from kovalin._workers import Evaluator

Float64Array = npt.NDArray[np.float64]


def evaluate(plans: list[Plan], evaluator: Evaluator) -> list[Float64Array]:
    """f at every plan's points, in one batch; each plan's values checked."""
    if len(plans) == 1:
        points, seeds = plans[0].points, plans[0].seeds
    else:
        points = np.concatenate([p.points for p in plans])
        seeds = None if plans[0].seeds is None else np.concatenate([p.seeds for p in plans if p.seeds is not None])
    values = evaluator(points, seeds)
    edges = np.cumsum([0] + [len(p.points) for p in plans])
    finite = bool(np.isfinite(values).all())
    parts = []
    for plan, a, b in zip(plans, edges[:-1], edges[1:]):
        part = values[a:b]  # the evaluator's own array: replaced in place
        bad = None if finite else np.flatnonzero(~np.isfinite(part))
        if bad is not None and bad.size:
            penalty = plan.search.settings.failure_value
            if penalty is None:
                i = int(bad[0])
                raise ValueError(f"fun returned {part[i]} at point {i} of {plan.what}: {plan.points[i].tolist()}"
                                 " (pass failure_value to count such values as a penalty)")
            part[bad] = penalty
            plan.failures = int(bad.size)
        parts.append(part.reshape(plan.n, len(plan.centres)))
    return parts


def compare(plans: list[Plan], values: list[Float64Array]) -> list[Callable[[], None]]:
    """Every plan's outcome, tests and all, as calls that commit them: a
    failing test leaves every search at its last completed round."""
    groups: dict[tuple[int, int, int, float], list[int]] = defaultdict(list)
    decided: list[Callable[[], None]] = []
    for i, plan in enumerate(plans):
        key = plan.comparison_key()
        if key is None:
            decided.append(plan.search.decide(plan, values[i]))
        else:
            groups[key].append(i)
    for (k, n, resamples, eta), members in groups.items():
        alpha = plans[members[0]].search.settings.alpha
        if plans[members[0]].final_status is not None:
            decided.append(_finals([plans[i] for i in members], [values[i] for i in members], alpha, eta,
                                   resamples))
        else:
            decided.append(_steps([plans[i] for i in members], [values[i] for i in members], k, n, alpha, eta,
                                  resamples))
    return decided


def _steps(plans: list[Plan], values: list[Float64Array], k: int, n: int, alpha: float, eta: float,
           resamples: int) -> Callable[[], None]:
    # The risk is the upper CVaR of f: compare the lower tails of -f. A row
    # of zeros beside the candidates gives the incumbent's own risk from the
    # same replicates (0 - CVaR(-f) = risk).
    candidates = np.zeros((len(plans), k + 1, n))
    incumbents = np.empty((len(plans), n))
    for g, v in enumerate(values):
        losses = -v
        candidates[g, :k] = losses[:, 1:].T
        incumbents[g] = losses[:, 0]
    lci, uci, estimate = compare_groups(candidates, incumbents, alpha, eta, resamples,
                                        [p.compare_seed for p in plans])

    def commit() -> None:
        for g, (plan, v) in enumerate(zip(plans, values)):
            plan.search.commit_step(plan, v, lci[g], uci[g], estimate[g])
    return commit


def final_numbers(plans: list[Plan], values: list[Float64Array], alpha: float, eta: float,
                  resamples: int) -> list[tuple[tuple[float, float], tuple[float, float, float]]]:
    """Each final test's outcome from its values (centres x, then x0): x
    against x0 (estimate, lower limit), and the risk at x (estimate, lower
    and upper limits)."""
    # x against x0; then the risk at x with its limits, as zeros against
    # -f(x): 0 - CVaR(-f(x)) is the risk itself. Both with the same seed.
    n = plans[0].n
    candidates = np.zeros((2 * len(plans), 1, n))
    incumbents = np.empty((2 * len(plans), n))
    for g, v in enumerate(values):
        losses = -v
        candidates[2 * g, 0] = losses[:, 0]
        incumbents[2 * g] = losses[:, 1]
        incumbents[2 * g + 1] = losses[:, 0]
    lci, uci, estimate = (a[:, 0] for a in compare_groups(candidates, incumbents, alpha, eta, resamples,
                                                           [p.compare_seed for p in plans for _ in range(2)]))
    return [((float(estimate[2 * g]), float(lci[2 * g])),
             (float(estimate[2 * g + 1]), float(lci[2 * g + 1]), float(uci[2 * g + 1]))) for g in range(len(plans))]


def _finals(plans: list[Plan], values: list[Float64Array], alpha: float, eta: float,
            resamples: int) -> Callable[[], None]:
    outcomes = final_numbers(plans, values, alpha, eta, resamples)

    def commit() -> None:
        for plan, v, (both, alone) in zip(plans, values, outcomes):
            plan.search.commit_final(plan, v, both, alone)
    return commit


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
        plans = []
        for search in live:
            status = search.stop_reason(out_of_time)
            plans.append(search.plan_step() if status is None else search.plan_final(status))
        decided = compare(plans, evaluate(plans, evaluator))
        # A state half committed (Ctrl-C among the commits) is never written.
        keeper.committing = True
        for commit in decided:
            commit()
        keeper.committing = False
        for plan in plans:
            if plan.final_status is None and not plan.choice and not notify(plan.search):
                plan.search.state.stopping = CALLBACK
        keeper.round()

