"""How a search ends: every end with its number, its message and whether
it is a success, as the result reports them (numbers as scipy.optimize's
``status``)."""

from __future__ import annotations

import dataclasses


@dataclasses.dataclass(frozen=True)
class End:
    number: int
    message: str
    success: bool


SUCCESS, BUDGET, TIME, CONDITION, STAGNATION, CALLBACK = 0, 1, 2, 3, 4, 99
ENDS = {end.number: end for end in (
    End(SUCCESS, "The step size fell below step_tolerance.", True),
    End(BUDGET, "The next step would exceed max_evaluations.", False),
    End(TIME, "max_time has passed.", False),
    End(CONDITION, "The covariance's condition number passed 1e14: the search has nothing left to learn.", True),
    End(STAGNATION, "sigma stopped shrinking at max_samples: steps smaller than the population's are beyond what "
                    "its samples resolve.", True),
    End(CALLBACK, "`callback` raised `StopIteration`.", False),
)}
# The ends a run reaches by its own rule, after which an IPOP restart may
# begin again.
BY_RULE = (SUCCESS, CONDITION, STAGNATION)
