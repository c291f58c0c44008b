"""What shapes a population search's results (its settings, checked once)
and its whole state between generations, as plain data."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin._samples import choice_samples
from kovalin._state import SearchSettings, State, floats, history_field, number

Float64Array = npt.NDArray[np.float64]
# The most candidates a generation can draw (the native sampling's limit;
# a generation of them at n_samples = 2 is already 2**21 evaluations).
MOST_POPULATION = 1 << 20

# The history's columns, one entry per generation (see SearchResult).
HISTORY_COLUMNS = {"x": ("nit", "d"), "sigma": ("nit",), "n_samples": ("int", "nit"),
                   "population": ("int", "nit"), "best": ("nit",), "cvar": ("nit",), "cvar_low": ("nit",),
                   "cvar_high": ("nit",), "correlation": ("nit",), "nfev": ("int", "nit")}
HISTORY = tuple(HISTORY_COLUMNS)
@dataclasses.dataclass(kw_only=True)
class PopulationSettings(SearchSettings):
    """What shapes a population search's results, checked once."""

    population: int
    step: float
    risk_every: int
    # Generations at max_samples in which sigma must halve, or the search
    # ends (0: never).
    stagnation: int = 0
    # The most IPOP restarts.
    ipop: int = 0


@dataclasses.dataclass(kw_only=True)
class PopulationState(State):
    """The whole state of a population search between generations, as
    plain data: the distribution (mean, sigma, C = B diag(D)^2 B^T, the
    paths), the sample size and the correlation's running mean (None before
    the first), the answer ``x`` (the mean projected into the box); with
    IPOP restarts the current run's population and first generation, the
    earlier runs' answers (``ends``) and, once the search has chosen among
    them and ``x``, the index of the chosen one."""

    mean: Float64Array = floats("d")
    C: Float64Array = floats("d", "d")
    B: Float64Array = floats("d", "d")
    D: Float64Array = floats("d")
    p_sigma: Float64Array = floats("d")
    p_c: Float64Array = floats("d")
    ends: list[Float64Array] = floats("restarts", "d", count="restarts", default_factory=list)
    sigma: float = number("hex")
    n_samples: int = number()
    correlation: float | None = number("hex")
    population: int = number(default=0)
    run_start: int = number(default=0)
    chosen: int | None = number(default=None)
    history: dict[str, list[Any]] = history_field(HISTORY_COLUMNS)


def choice_cost(settings: PopulationSettings, ends: int) -> int:
    """The choice's evaluations after ``ends`` earlier runs: theirs and the
    last run's answer (none without earlier runs)."""
    return (ends + 1) * choice_samples(settings.max_samples, settings.alpha) if ends else 0
