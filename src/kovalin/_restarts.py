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

import dataclasses
from typing import Any

import numpy as np

from kovalin._engine import Engine, final_level, final_resamples, final_sample_count, upper_cvars
from kovalin._resume import Invalid, _float, _integer
from kovalin._rounds import evaluate, final_numbers
from kovalin._workers import Evaluator


@dataclasses.dataclass
class Choice:
    """Which restart was chosen, the risks the choice saw, and the report
    on the chosen one: its risk with limits, its improvement over its start
    with the lower limit; the evaluations both took and their failures."""

    best: int
    risks: tuple[float, ...]
    fun: float
    fun_limits: tuple[float, float]
    improvement: float
    improvement_lci: float
    nfev: int
    nfail: int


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


def entry(choice: Choice) -> dict[str, Any]:
    """The choice as the checkpoint's header holds it, floats as exact hex."""
    return {"best": choice.best, "risks": [r.hex() for r in choice.risks], "fun": choice.fun.hex(),
            "fun_limits": [v.hex() for v in choice.fun_limits], "improvement": choice.improvement.hex(),
            "improvement_lci": choice.improvement_lci.hex(), "nfev": choice.nfev, "nfail": choice.nfail}


def read(value: Any, settings: Any, restarts: int) -> Choice:
    """A choice read back from a checkpoint, every value checked."""
    if not isinstance(value, dict) or set(value) != {"best", "risks", "fun", "fun_limits", "improvement",
                                                      "improvement_lci", "nfev", "nfail"}:
        raise Invalid("the choice among the restarts has not its fields")
    best = _integer(value["best"], "the choice's best", 0, restarts - 1)
    risks, limits = value["risks"], value["fun_limits"]
    if not (isinstance(risks, list) and len(risks) == restarts and isinstance(limits, list) and len(limits) == 2):
        raise Invalid("the choice's risks or limits are not one per restart and two")
    nfev = _integer(value["nfev"], "the choice's nfev", cost(settings, restarts), cost(settings, restarts))
    nfail = _integer(value["nfail"], "the choice's nfail", 0, nfev if settings.failure_value is not None else 0)
    return Choice(best, tuple(_float(r, "the choice's risks") for r in risks), _float(value["fun"], "the choice's fun"),
                  (_float(limits[0], "the choice's limits"), _float(limits[1], "the choice's limits")),
                  _float(value["improvement"], "the choice's improvement"),
                  _float(value["improvement_lci"], "the choice's improvement_lci"), nfev, nfail)


__all__ = ["Choice", "choose", "cost", "entry", "read", "samples"]
