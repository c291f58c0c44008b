"""The choice among restarts in a checkpoint's header, floats as exact hex,
and read back with every value checked."""

from __future__ import annotations

from typing import Any

from kovalin._checkpoint.checks import Invalid, integer, real
from kovalin._samples import final_size
from kovalin._state import Choice

FIELDS = {"best", "risks", "fun", "fun_limits", "improvement", "improvement_lci", "nfev", "nfail"}


def entry(choice: Choice) -> dict[str, Any]:
    """The choice as the checkpoint's header holds it, floats as exact hex."""
    return {"best": choice.best, "risks": [r.hex() for r in choice.risks], "fun": choice.fun.hex(),
            "fun_limits": [v.hex() for v in choice.fun_limits], "improvement": choice.improvement.hex(),
            "improvement_lci": choice.improvement_lci.hex(), "nfev": choice.nfev, "nfail": choice.nfail}


def read(value: Any, settings: Any, restarts: int, nfev_of_choice: int) -> Choice:
    """A choice read back from a checkpoint, every value checked."""
    if not isinstance(value, dict) or set(value) != FIELDS:
        raise Invalid("the choice among the restarts has not its fields")
    best = integer(value["best"], "the choice's best", 0, restarts - 1)
    risks, limits = value["risks"], value["fun_limits"]
    if not (isinstance(risks, list) and len(risks) == restarts and isinstance(limits, list) and len(limits) == 2):
        raise Invalid("the choice's risks or limits are not one per restart and two")
    nfev = integer(value["nfev"], "the choice's nfev", nfev_of_choice, nfev_of_choice)
    nfail = integer(value["nfail"], "the choice's nfail", 0, nfev if settings.failure_value is not None else 0)
    return Choice(best, tuple(real(r, "the choice's risks") for r in risks), real(value["fun"], "the choice's fun"),
                  (real(limits[0], "the choice's limits"), real(limits[1], "the choice's limits")),
                  real(value["improvement"], "the choice's improvement"),
                  real(value["improvement_lci"], "the choice's improvement_lci"), nfev, nfail)


def taken_back(value: Any, settings: Any, cost: int, states: list[Any]) -> tuple[int, int]:
    """The evaluations and failures of the choices taken back, checked:
    whole choices, no more of them than final tests the restarts ran."""
    if not (isinstance(value, list) and len(value) == 2):
        raise Invalid("the choices taken back are not two counts")
    ends = sum(st.nfev for st in states) // (2 * final_size(settings, 1))
    nfev = integer(value[0], "the choices taken back", 0, cost * ends)
    if nfev % max(cost, 1):
        raise Invalid(f"the choices taken back ({nfev} evaluations) are not whole choices of {cost}")
    return nfev, integer(value[1], "the choices' failures taken back", 0,
                         nfev if settings.failure_value is not None else 0)
