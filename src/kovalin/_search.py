"""The direct search, step by step, as plain data: an engine (_engine.py).

A step is planned (its directions, perturbations, points and compare seed
drawn from the search's own generator), then evaluated and compared with
the steps of other searches in the same batches, and then committed.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin import _api
from kovalin._box import project
from kovalin._direct_state import SearchState, Settings
from kovalin._engine import Commit, Engine
from kovalin._plans import Plan, StepPlan
from kovalin._samples import least_resamples
from kovalin._status import BUDGET, DIVERGED, SUCCESS, TIME

Float64Array = npt.NDArray[np.float64]
# The step's test: each candidate's lower and upper limits of risk(x) -
# risk(candidate), and its estimate; the last row the incumbent's own risk.
Tested = tuple[Float64Array, Float64Array, Float64Array]


def face_normals(x: Float64Array, step: float, lower: Float64Array | None,
                 upper: Float64Array | None) -> tuple[Float64Array, npt.NDArray[np.bool_]]:
    """Near the box's faces: the inward normal (+1 or -1, 0 elsewhere) of
    every coordinate that a step could take out of the box, and the
    coordinates the random basis leaves out (those, and the fixed ones)."""
    d = x.size
    if lower is None or upper is None:
        return np.zeros(d), np.zeros(d, dtype=bool)
    room_low, room_high = x - lower, upper - x
    fixed = lower == upper
    near = ~fixed & ((room_low < step) | (room_high < step))
    inward = np.where(near, np.where(room_high >= room_low, 1.0, -1.0), 0.0)
    return inward, near | fixed


def direction_pairs(generator: np.random.Generator, x: Float64Array, step: float, k: int,
                    lower: Float64Array | None, upper: Float64Array | None) -> list[Float64Array]:
    """The step's directions in the order they are tried: pairs (d, -d).

    Away from the faces, the first ceil(k / 2) rows of a uniformly random
    rotation (Gram-Schmidt on Gaussian rows: row j of Q depends only on the
    first j + 1 rows, so fewer rows give the same distribution), each with
    its negative, a positive spanning set when k = 2 d. Near a face, the
    face's inward normal and its negative come first (in a random order of
    the faces) and the rotation spans the other coordinates, so that the
    directions still span the box's tangent cone there."""
    d = x.size
    rows = generator.standard_normal((math.ceil(k / 2), d))
    inward, left_out = face_normals(x, step, lower, upper)
    pairs = []
    near = np.flatnonzero(inward)
    if near.size:
        for i in generator.permutation(near):
            normal = np.zeros(d)
            normal[i] = inward[i]
            pairs.append(normal)
    rows[:, left_out] = 0.0  # the rotation spans the free coordinates alone
    free = d - int(np.count_nonzero(left_out))
    if free:
        pairs += list(_api.orthonormal_rows(np.ascontiguousarray(rows[:min(len(rows), free)])))
    both = []
    for direction in pairs:
        both += [direction, -direction]
    return both


class Search(Engine):
    """One direct search: its settings, the problem and its plain-data state."""

    settings: Settings
    state: SearchState

    def __init__(self, settings: Settings, draw: Callable[[np.random.Generator, int], Float64Array],
                 directions: Callable[..., Any] | None, state: SearchState, index: int, label: str) -> None:
        self.directions = directions
        super().__init__(settings, draw, state, index, label)

    def step_cost(self) -> int:
        return self.state.n_samples * (self.direction_count() + 1)

    def report(self) -> dict[str, Any]:
        st, history = self.state, self.state.history
        if history["accepted"][-1] >= 0:
            decision = "accepted"
        elif st.step < history["step"][-1]:
            decision = "contracted"
        else:
            decision = "more samples"
        return {"x": st.x.copy(), "fun": history["cvar"][-1], "fun_limits": (history["cvar_low"][-1],
                history["cvar_high"][-1]), "nit": st.nit, "nfev": st.nfev, "nfail": st.nfail, "step": st.step,
                "n_samples": st.n_samples, "tail": math.ceil(self.settings.alpha * history["n_samples"][-1]),
                "decision": decision}

    def result(self) -> dict[str, Any]:
        st = self.state
        return {**self.ended(), "step": st.step, "n_samples": st.n_samples, **self.failures(),
                "history": self.history(("x", "direction")), "seed": st.seed, "spawn_key": st.spawn_key}

    def budget_needed(self) -> int:
        """The most evaluations the next step and a final test after it can
        take: the step may leave more samples, and the final test takes at
        least as many as the search then has."""
        s = self.settings
        grown = min(math.ceil(self.state.n_samples * s.sample_growth), s.max_samples)
        return self.step_cost() + 2 * self.final_samples(grown)

    def direction_count(self) -> int:
        s, st = self.settings, self.state
        return s.n_directions + (1 if s.reuse_success and st.last_direction is not None else 0)

    def stop_reason(self, out_of_time: bool) -> int | None:
        s, st = self.settings, self.state
        if st.stopping is not None:
            return int(st.stopping)
        if self.diverged(st.x):
            return DIVERGED
        if st.step < s.step_tolerance:
            return SUCCESS
        if out_of_time:
            return TIME
        if st.nfev + self.budget_needed() > s.max_evaluations:
            return BUDGET
        return None

    def resamples(self, k: int) -> int:
        s = self.settings
        needed = least_resamples(k, s.step_eta)
        if s.n_resamples is None:
            return max(1000, needed)
        if s.n_resamples < needed:
            raise ValueError(f"n_resamples must be at least {needed} for {k} candidates at step_eta = "
                             f"{s.step_eta}: (n_resamples - 1) * step_eta / K >= 10 keeps the Bonferroni "
                             "percentile off the tail's last few replicates")
        return s.n_resamples

    def ask_step(self) -> StepPlan:
        s, st = self.settings, self.state
        tried = self._tried()
        plan: StepPlan = self.plan_from(self.live, StepPlan, st.n_samples, f"{self.label}step {st.nit}")
        directions, centres = [], [st.x]

        def add(direction: Float64Array, keep_in_place: bool) -> None:
            # (d * s) + x, the points' own rule, then into the box; a
            # candidate the box leaves at x (a direction out of the face
            # it sits on) is no candidate.
            raw = (direction * st.step) + st.x
            centre = project(raw, s.lower, s.upper)
            if keep_in_place or centre is raw or not np.array_equal(centre, st.x):
                directions.append(direction)
                centres.append(centre)

        for direction in tried:
            if len(directions) == s.n_directions:
                break
            add(direction, self.directions is not None)
        if s.reuse_success and st.last_direction is not None:
            add(st.last_direction, False)
        plan.detail = np.array(directions, dtype=np.float64).reshape(len(directions), s.d)
        k = len(directions)
        plan.key = (k, plan.n, self.resamples(k), s.step_eta / k)
        plan.place(np.array(centres), s)
        return plan

    def _tried(self) -> list[Float64Array]:
        """The step's directions in the order they are tried: the caller's,
        or pairs from a random basis."""
        s, st, generator = self.settings, self.state, self.live
        if self.directions is None:
            return direction_pairs(generator, st.x, st.step, s.n_directions, s.lower, s.upper)
        chosen = np.asarray(self.directions(generator, st.x.copy(), st.step), dtype=np.float64)
        if chosen.ndim != 2 or chosen.shape[1] != s.d or chosen.shape[0] != s.n_directions:
            raise ValueError(f"directions must return a ({s.n_directions}, {s.d}) array, not {chosen.shape}")
        if not np.isfinite(chosen).all():
            raise ValueError("directions returned values that are not finite")
        return list(chosen)

    def tell_step(self, plan: Plan, values: Float64Array, tested: Tested) -> Commit:
        return lambda: self._commit_step(plan, values, tested)

    def _commit_step(self, plan: Plan, values: Float64Array, tested: Tested) -> None:
        """The step's decision, from its candidates' limits and estimates."""
        lci, uci, estimate = tested
        s, st = self.settings, self.state
        assert isinstance(plan, StepPlan)
        directions = plan.detail
        k = len(directions)
        self.account(plan, values, closing=False)
        threshold = s.sufficient_decrease * st.step ** 2
        history = st.history
        history["x"].append(st.x.copy())
        history["step"].append(st.step)
        history["n_samples"].append(st.n_samples)
        history["cvar"].append(float(estimate[k]))
        history["cvar_low"].append(float(lci[k]))
        history["cvar_high"].append(float(uci[k]))
        winners = np.flatnonzero(lci[:k] > threshold)
        if winners.size:
            best = int(winners[np.argmax(lci[winners])])
            st.x = plan.centres[best + 1].copy()
            st.last_direction = directions[best].copy()
            st.step = min(st.step * s.expand, s.max_step)
            history["accepted"].append(best)
            history["direction"].append(directions[best].copy())
        else:
            if (uci[:k] < threshold).all() or st.n_samples >= s.max_samples:
                # No candidate can give the decrease, or none shows it with
                # the most samples a step may take: a smaller step.
                st.step *= s.contract
            else:  # inconclusive: more samples, the same step
                st.n_samples = min(math.ceil(st.n_samples * s.sample_growth), s.max_samples)
            history["accepted"].append(-1)
            history["direction"].append(np.full(s.d, np.nan))
        st.nit += 1
        history["nfev"].append(st.nfev)
