"""The risks and limits a search computes from its values, on the native
face: the upper-tail CVaR of each column, paired comparisons of candidates
against incumbents, and the one-sample limits of a risk. Every array here
is private, C-contiguous and finite (fun's values are checked)."""

from __future__ import annotations

from collections.abc import Callable
from typing import TypeVar

import numpy as np
import numpy.typing as npt

from kovalin import _api
from kovalin._arguments import on_main_thread

Float64Array = npt.NDArray[np.float64]
T = TypeVar("T")

OVERFLOW = ("fun's values are too large: the sum of a tail of them overflows float64 (the risk of a point is "
            "infinite); rescale fun")


def compare_groups(candidates: Float64Array, incumbents: Float64Array, alpha: float, eta: float, resamples: int,
                   seeds: list[int]) -> tuple[Float64Array, Float64Array, Float64Array]:
    """kovalin.compare's native part, each group with its own seed: the
    limits and estimates of CVaR(candidate) - CVaR(incumbent) of the lower
    tails."""
    lci, uci, _, _, cvar, incumbent_cvar = _overflow_refused(lambda: _api.compare(
        candidates, incumbents, alpha, eta, resamples, np.array(seeds, dtype=np.uint64), distribution=False,
        interruptible=on_main_thread()))
    return lci, uci, cvar - incumbent_cvar[:, None]


def _overflow_refused(call: Callable[[], T]) -> T:
    try:
        return call()
    except ValueError as error:
        if "overflow" not in str(error):
            raise
        raise ValueError(OVERFLOW) from None


def upper_cvars(values: Float64Array, alpha: float) -> Float64Array:
    """The upper-tail CVaR of each column."""
    rows = np.ascontiguousarray(np.negative(values.T))
    risks = _api.cvar_rows(rows, alpha, interruptible=False, release=False)
    assert risks is not None  # fun's values are checked finite
    if not np.isfinite(risks).all():
        raise ValueError(OVERFLOW)
    return np.negative(risks)


def upper_cvars_and_halves(values: Float64Array, alpha: float,
                           split: int) -> tuple[Float64Array, Float64Array, Float64Array]:
    """The upper-tail CVaR of each column, and of its first ``split`` rows
    and of the rest (the sample's halves), from one copy in one call."""
    rows = np.ascontiguousarray(np.negative(values.T))
    found = _api.cvar_rows(rows, alpha, interruptible=False, release=False, split=split)
    assert found is not None  # fun's values are checked finite
    whole, first, second = found
    if not (np.isfinite(whole).all() and np.isfinite(first).all() and np.isfinite(second).all()):
        raise ValueError(OVERFLOW)
    return np.negative(whole), np.negative(first), np.negative(second)


def risk_limits(samples: Float64Array, alpha: float, level: float, resamples: int,
                seeds: list[int]) -> tuple[Float64Array, Float64Array, Float64Array]:
    """Each row's upper-tail CVaR (of f's values at one point) with its
    bootstrap limits at ``level`` and ``1 - level``, a seed each: every
    one-sample limit a search reports goes through here."""
    rows = np.ascontiguousarray(samples, dtype=np.float64)
    return _overflow_refused(lambda: _api.risk_limits(rows, alpha, level, resamples,
                                                      np.array(seeds, dtype=np.uint64),
                                                      interruptible=on_main_thread()))


def improvements(answers: Float64Array, starts: Float64Array, alpha: float, level: float, resamples: int,
                 seeds: list[int]) -> tuple[Float64Array, Float64Array]:
    """risk(start) - risk(answer) of each row pair on common samples, and
    its lower limit at ``level``."""
    lci, _, estimate = compare_groups(np.ascontiguousarray(np.negative(answers))[:, None, :],
                                      np.ascontiguousarray(np.negative(starts)), alpha, level, resamples, seeds)
    return estimate[:, 0], lci[:, 0]
