"""Scenarios: the randomness ``fun`` is evaluated under, given as a draw or
as a bank of rows (historical data), and drawn from a search's own streams
like the perturbations, so that every candidate of a step meets the same
scenarios (common random numbers).

A draw is a callable ``scenarios(generator, n) -> (n, k)``; a bank is an
(M, k) array, from which a sample takes n distinct rows by a permutation
drawn from the stream (a sample of all M rows is the whole bank, and its
risk exact for the bank's law).
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin._arguments import frozen, private_copy, real_array, refuse_non_finite

Float64Array = npt.NDArray[np.float64]
# What the search holds: None, a draw, or a bank (a private read-only copy).
Source = Callable[[np.random.Generator, int], Any] | Float64Array | None


def source(scenarios: Any) -> Source:
    """``scenarios`` checked: None, a callable, or a bank of at least two
    finite rows, copied so that the caller's array may change afterwards."""
    if scenarios is None or callable(scenarios):
        draw: Source = scenarios
        return draw
    bank = private_copy(real_array(scenarios, "scenarios"))
    if bank.ndim != 2 or bank.shape[0] < 2 or bank.shape[1] < 1:
        raise ValueError("scenarios must be a callable (generator, n) -> (n, k) array or an (M, k) bank of "
                         f"M >= 2 rows, not an array of shape {bank.shape}")
    refuse_non_finite(bank, "scenarios")
    return frozen(bank)


def bank_rows(scenarios: Source) -> int | None:
    """The rows of a bank, or None for a draw (or no scenarios)."""
    return None if scenarios is None or callable(scenarios) else int(scenarios.shape[0])


def drawn(scenarios: Source, generator: np.random.Generator, n: int) -> Float64Array | None:
    """n scenarios from ``generator``: a draw's rows, checked, or n distinct
    rows of the bank."""
    if scenarios is None:
        return None
    if not callable(scenarios):
        return np.ascontiguousarray(scenarios[generator.permutation(scenarios.shape[0])[:n]])
    rows = real_array(scenarios(generator, n), "the scenarios' draw")
    if rows.ndim != 2 or rows.shape[0] != n:
        raise ValueError(f"scenarios must return an ({n}, k) array, not {rows.shape}")
    rows = np.ascontiguousarray(rows, dtype=np.float64)
    if not np.isfinite(rows).all():
        raise ValueError("scenarios returned values that are not finite")
    return rows
