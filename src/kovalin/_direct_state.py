"""What shapes a direct search's results (its settings, checked once) and
its whole state between steps, as plain data."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin._state import SearchSettings, State, floats, history_field, number

Float64Array = npt.NDArray[np.float64]

# The history's columns: each step's incumbent at its start, its step and
# samples, the accepted direction (NaN when none) and its index (-1), the
# incumbent's risk from the step's samples with its limits, and the
# evaluations when the step ended.
HISTORY_COLUMNS = {"x": ("nit", "d"), "step": ("nit",), "n_samples": ("int", "nit"), "direction": ("nit", "d"),
                   "accepted": ("int", "nit"), "cvar": ("nit",), "cvar_low": ("nit",), "cvar_high": ("nit",),
                   "nfev": ("int", "nit")}
HISTORY = tuple(HISTORY_COLUMNS)


@dataclasses.dataclass(kw_only=True)
class Settings(SearchSettings):
    """What shapes a search's results, checked once."""

    step_eta: float
    n_resamples: int | None
    expand: float
    contract: float
    max_step: float
    sufficient_decrease: float
    n_directions: int
    reuse_success: bool

    def most_candidates(self) -> int:
        """The most candidates a step can have: the directions and the last
        accepted one."""
        return self.n_directions + (1 if self.reuse_success else 0)


@dataclasses.dataclass(kw_only=True)
class SearchState(State):
    """The whole state of a search between steps, as plain data."""

    step: float = number("hex")
    n_samples: int = number()
    last_direction: Float64Array | None = floats("d", flag="has_last_direction")
    history: dict[str, list[Any]] = history_field(HISTORY_COLUMNS)
