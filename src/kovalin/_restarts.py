"""The best of many restarts, chosen by one paired comparison.

Every restart ends with its own final test, but the least of r separate
estimates picks by their noise as much as by the risks. The restarts'
answers are instead evaluated on one fresh set of common perturbations
(the choice: their differences are then seen with the noise they share
cancelled), and the chosen one's risk and its improvement over its start
are estimated on a second fresh set (the report): the samples that chose a
point would overstate how good it is, the winner's curse. Both sets come
from the run's root stream, which no restart draws from (restart i draws
from its child i).
"""

from __future__ import annotations

from typing import Any

import numpy as np

from kovalin._engine import Engine, final_level, final_resamples, final_sample_count, upper_cvars
from kovalin._state import Choice
from kovalin._rounds import evaluate, final_numbers
from kovalin._workers import Evaluator


def samples(settings: Any) -> int:
    """The perturbations of the choice and of the report: as many as a final
    test after the most samples a step can take."""
    return final_sample_count(settings.max_samples, settings.alpha)


def cost(settings: Any, restarts: int) -> int:
    """The evaluations of the choice (every restart's answer) and of the
    report (the chosen answer and its start)."""
    return (restarts + 2) * samples(settings)


def choose(searches: list[Engine], evaluator: Evaluator, sequence: np.random.SeedSequence) -> Choice:
    first = searches[0]
    s = first.settings
    n = samples(s)
    generator = np.random.Generator(np.random.PCG64(sequence))
    choice = first.plan_from(generator, n, None, "the choice among the restarts")
    choice.place(np.vstack([search.answer() for search in searches]))
    (values,) = evaluate([choice], evaluator)
    risks = upper_cvars(values, s.alpha)
    best = int(np.argmin(risks))  # the first of equals
    chosen = searches[best]
    report = chosen.plan_from(generator, n, None, "the report on the chosen restart")
    report.place(np.vstack([chosen.answer(), chosen.state.x0]))
    (reported,) = evaluate([report], evaluator)
    ((improvement, improvement_lci), (fun, low, high)), = final_numbers(
        [report], [reported], s.alpha, final_level(s.eta), final_resamples(s.eta))
    return Choice(best, tuple(float(r) for r in risks), fun, (low, high), improvement, improvement_lci,
                  values.size + reported.size, choice.failures + report.failures)


__all__ = ["choose", "cost", "samples"]
