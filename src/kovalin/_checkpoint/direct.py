"""The direct search's states in a checkpoint, and read back, each value
checked against what a run with the call's settings and starting points can
produce (the checks every method shares are in checks.py, the entries are
the state's declared fields, fields.py)."""

from __future__ import annotations

from typing import Any

import numpy as np

from kovalin._checkpoint import fields
from kovalin._checkpoint.checks import (Expected, Invalid, common, evaluations, failures, inside, integer, real,
                                        starting_point)
from kovalin._direct_state import SearchState, Settings
from kovalin._status import BUDGET, CALLBACK, DIVERGED, SUCCESS, TIME

KEYS = fields.keys(SearchState)


def entries(st: SearchState) -> fields.Entries:
    return fields.entries(st)


def most_values(s: Settings) -> tuple[int, int]:
    """The most floats and integers a state of this search holds: every step
    evaluates the incumbent and a candidate n_samples times at least."""
    return fields.most_values(SearchState, {"d": s.d, "nit": s.max_evaluations // (2 * s.n_samples)})


def states(numbers: Any, floats: np.ndarray[Any, Any], integers: np.ndarray[Any, Any], settings: Settings,
           expected: list[Expected]) -> list[SearchState]:
    return fields.read_states(numbers, floats, integers, settings, expected, _state)


def _state(entry: Any, float_parts: fields.Parts, integer_parts: fields.Parts, s: Settings, want: Expected,
           index: int) -> SearchState:
    shared = common(entry, KEYS, want, index, (SUCCESS, BUDGET, TIME, DIVERGED, CALLBACK))
    integer(entry["d"], "d", s.d, s.d)
    # Every step evaluates the incumbent and a candidate n_samples times at least.
    nit = integer(entry["nit"], "nit", 0, s.max_evaluations // (2 * s.n_samples))
    nfev = integer(entry["nfev"], "nfev", 0, s.max_evaluations)
    nfail, final_failures = failures(entry, nfev, shared.status is not None, s)
    n_samples = integer(entry["n_samples"], "n_samples", s.n_samples, s.max_samples)
    step = real(entry["step"], "step", 0.0, s.max_step)
    if type(entry["has_last_direction"]) is not bool:
        raise Invalid("has_last_direction is not a bool")
    parts = fields.take(SearchState, float_parts, integer_parts, {"d": s.d, "nit": nit})
    starting_point(parts["x0"], want, index)
    if not inside(parts["x"], s) or not inside(parts["history.x"].reshape(nit, s.d), s):
        raise Invalid("a point is not finite or lies outside the bounds")
    last = parts["last_direction"]
    if not np.isfinite(last).all():
        raise Invalid("the last direction is not finite")
    _history(parts, nit, nfev, n_samples, shared.status, s)
    return fields.build(SearchState, dict(
        x=parts["x"], x0=parts["x0"], step=step, n_samples=n_samples,
        last_direction=last if entry["has_last_direction"] else None, nit=nit, nfev=nfev,
        generator_state=shared.generator_state, seed=shared.seed, spawn_key=tuple(want.spawn_key),
        history=fields.history(SearchState, parts, nit, s.d), stopping=shared.stopping, status=shared.status,
        final=shared.final, nfail=nfail, final_failures=final_failures))


def _history(parts: dict[str, np.ndarray[Any, Any]], nit: int, nfev: int, n_samples: int, status: int | None,
             s: Settings) -> None:
    counts, accepted, spent = parts["history.n_samples"], parts["history.accepted"], parts["history.nfev"]
    if ((counts < s.n_samples) | (counts > s.max_samples)).any():
        raise Invalid("a step's sample count is outside [n_samples, max_samples]")
    if ((accepted < -1) | (accepted >= s.most_candidates())).any():
        raise Invalid("a step accepted a candidate it cannot have had")
    evaluations(spent, nit, nfev, n_samples, status, s, "step")
    for name in ("history.step", "history.cvar", "history.cvar_low", "history.cvar_high"):
        if not np.isfinite(parts[name]).all():
            raise Invalid(f"{name} holds values that are not finite")
    directions = parts["history.direction"].reshape(nit, s.d)
    taken = accepted >= 0
    if not np.isfinite(directions[taken]).all() or not np.isnan(directions[~taken]).all():
        raise Invalid("the accepted directions do not match the steps' decisions")
