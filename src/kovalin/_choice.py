"""The choice among answers: the restarts' answers (``x0`` of many rows)
and the IPOP runs' answers of one population search.

The least of r separate estimates picks by their noise as much as by the
risks, so the answers are evaluated on one fresh set of common
perturbations instead (their differences are then seen with the noise
they share cancelled), and the least risk among them is chosen, the first
of equals. The chosen restart's risk and its improvement over its start
are then estimated on a second fresh set (the report): the samples that
chose a point would overstate how good it is, the winner's curse. Both sets
come from the run's root stream, which no restart draws from (restart i
draws from its child i); an IPOP search's choice from a child stream of its
own, and its final test reports on the chosen answer.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin._engine import Engine
from kovalin._plans import ChoicePlan, Plan
from kovalin._risk import improvements, risk_limits, upper_cvars
from kovalin._samples import choice_samples, final_level, final_resamples
from kovalin._state import Choice

Float64Array = npt.NDArray[np.float64]
Evaluate = Callable[[Engine, Plan], Float64Array]


def least(values: Float64Array, alpha: float) -> tuple[int, Float64Array]:
    """The column of least risk (the first of equals) and every column's risk."""
    risks = upper_cvars(values, alpha)
    return int(np.argmin(risks)), risks


def restarts_cost(settings: Any, restarts: int) -> int:
    """The evaluations of the choice among restarts (every restart's answer)
    and of the report (the chosen answer and its start)."""
    return (restarts + 2) * choice_samples(settings.max_samples, settings.alpha)


def choose_restarts(searches: list[Engine], evaluate: Evaluate, sequence: np.random.SeedSequence) -> Choice:
    first = searches[0]
    s = first.settings
    n = choice_samples(s.max_samples, s.alpha)
    generator = np.random.Generator(np.random.PCG64(sequence))
    choice: ChoicePlan = first.plan_from(generator, ChoicePlan, n, "the choice among the restarts")
    choice.place(np.vstack([search.answer() for search in searches]), s)
    values = evaluate(first, choice)
    best, risks = least(values, s.alpha)
    chosen = searches[best]
    report: ChoicePlan = chosen.plan_from(generator, ChoicePlan, n, "the report on the chosen restart")
    report.place(np.vstack([chosen.answer(), chosen.state.x0]), s)
    reported = evaluate(chosen, report)
    level, resamples, seeds = final_level(s.eta), final_resamples(s.eta), [report.compare_seed]
    (improvement,), (improvement_lci,) = improvements(reported[:, 0][None, :], reported[:, 1][None, :], s.alpha,
                                                      level, resamples, seeds)
    (fun,), (low,), (high,) = risk_limits(reported[:, 0][None, :], s.alpha, level, resamples, seeds)
    return Choice(best, tuple(float(r) for r in risks), float(fun), (float(low), float(high)), float(improvement),
                  float(improvement_lci), values.size + reported.size, choice.failures + report.failures)
