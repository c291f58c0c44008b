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


SUCCESS, BUDGET, TIME, CONDITION, STAGNATION, DIVERGED, FAILED, CALLBACK = 0, 1, 2, 3, 4, 5, 6, 99
# Where a search without a finite box has diverged (its objective looks
# unbounded below): sigma this many times its start, or the point this many
# times max(1, ||x0||) from the origin.
DIVERGED_SIGMA, DIVERGED_NORM = 1e20, 1e100
ENDS = {end.number: end for end in (
    End(SUCCESS, "The step size fell below step_tolerance.", True),
    End(BUDGET, "The next step would exceed max_evaluations.", False),
    End(TIME, "max_time has passed.", False),
    End(CONDITION, "The covariance's condition number passed 1e14: the search has nothing left to learn.", True),
    End(STAGNATION, "sigma stopped shrinking at max_samples: steps smaller than the population's are beyond what "
                    "its samples resolve.", True),
    End(DIVERGED, "The search diverged: sigma passed 1e20 times its start or the point 1e100 times x0's norm; "
                  "fun looks unbounded below (give bounds, or a fun whose risk has a least value).", False),
    End(FAILED, "Every evaluation of fun failed (counted as failure_value), in the run or in its final test: "
                "the result says nothing of fun itself.", False),
    End(CALLBACK, "`callback` raised `StopIteration`.", False),
)}
# The ends a run reaches by its own rule, after which an IPOP restart may
# begin again.
BY_RULE = (SUCCESS, CONDITION, STAGNATION)
