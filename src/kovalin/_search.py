"""One risk-averse search, step by step, as plain data.

A step is planned (its directions, perturbations, points and compare seed
drawn from the search's own generator), then evaluated and compared with
the steps of other searches in the same batches, and then committed. A plan
changes nothing until it is committed, so an exception from ``fun`` leaves
the search at its last completed step, and each search's bits depend on its
own stream alone, whatever it was batched with.
"""

from __future__ import annotations

import dataclasses
import math
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from _kovalin import generate_batched_points_fast
from kovalin import _api

Float64Array = npt.NDArray[np.float64]

SUCCESS, BUDGET, TIME, CALLBACK = 0, 1, 2, 99
# The tail size from which the percentile bootstrap's limits held their
# level in the null simulations (bench/bench_minimize.py): the final test,
# whose limits are the run's claim, never takes fewer.
FINAL_TAIL = 50
HISTORY = ("x", "step", "n_samples", "direction", "accepted", "cvar", "cvar_low", "cvar_high", "nfev")


@dataclasses.dataclass
class Settings:
    """What shapes a search's results, checked once."""

    d: int
    alpha: float
    eta: float
    step_eta: float
    n_samples: int
    max_samples: int
    sample_growth: float
    n_resamples: int | None
    step_tolerance: float
    expand: float
    contract: float
    max_step: float
    sufficient_decrease: float
    n_directions: int
    reuse_success: bool
    lower: Float64Array | None
    upper: Float64Array | None
    boundary: str | None
    max_evaluations: int
    sample_seeds: bool

    def most_candidates(self) -> int:
        """The most candidates a step can have: the directions and the last
        accepted one."""
        return self.n_directions + (1 if self.reuse_success else 0)


@dataclasses.dataclass
class SearchState:
    """The whole state of a search between steps, as plain data.

    ``stopping`` is the status a search will end with at its next turn (the
    callback asked it to stop); ``status`` and ``final`` are set once it has
    ended: the final test's estimate, its limits, the improvement over x0
    and its lower limit.
    """

    x: Float64Array
    x0: Float64Array
    step: float
    n_samples: int
    last_direction: Float64Array | None
    nit: int
    nfev: int
    generator_state: dict[str, Any]
    seed: Any
    spawn_key: tuple[int, ...]
    history: dict[str, list[Any]]
    stopping: int | None = None
    status: int | None = None
    final: tuple[float, float, float, float, float] | None = None


def project(points: Float64Array, lower: Float64Array | None, upper: Float64Array | None) -> Float64Array:
    """The nearest points of the box; a point inside keeps its bits."""
    if lower is None or upper is None or not ((points < lower) | (points > upper)).any():
        return points
    return np.asarray(np.where(points < lower, lower, np.where(points > upper, upper, points)), dtype=np.float64)


def reflect(points: Float64Array, lower: Float64Array | None, upper: Float64Array | None) -> Float64Array:
    """Points outside the box folded back in, as a mirror at each face would
    (at a lone face, one mirror); a point inside keeps its bits."""
    if lower is None or upper is None:
        return points
    outside = (points < lower) | (points > upper)
    if not outside.any():
        return points
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        width = upper - lower
        t = np.mod(points - lower, 2.0 * width)
        folded = lower + np.where(t <= width, t, 2.0 * width - t)
        lone = np.where(points < lower, 2.0 * lower - points, 2.0 * upper - points)
        folded = np.where(np.isfinite(width), folded, lone)
        folded = np.where(width == 0.0, lower, folded)
    return np.asarray(np.where(outside, folded, points), dtype=np.float64)


BOUNDARIES: dict[str | None, Callable[[Float64Array, Float64Array | None, Float64Array | None], Float64Array]] = {
    None: lambda points, lower, upper: points, "clip": project, "reflect": reflect}


def least_resamples(k: int, eta: float) -> int:
    # (B - 1) * eta / K >= 10: the limit is not one of the last few replicates.
    return math.ceil(10 * k / eta) + 1


def final_level(eta: float) -> float:
    """The level of the final test's one-sided limits: eta / 2. Percentile
    limits of a tail mean from a tail of 50 are too narrow for skewed
    values (at eta itself, a false claim of improvement in 7.1 % of
    pure-noise runs for Pareto(2.5) values at eta = 0.05); at eta / 2 the
    rate stays below eta for normal, lognormal and Pareto values
    (bench/bench_minimize.py)."""
    return eta / 2.0


def final_sample_count(n_samples: int, alpha: float) -> int:
    """The final test's samples: as many as the search has, and a tail of
    FINAL_TAIL at least."""
    return max(n_samples, math.ceil(FINAL_TAIL / alpha))


def final_resamples(eta: float) -> int:
    return max(1000, least_resamples(1, final_level(eta)))


@dataclasses.dataclass
class Plan:
    """A step, or the final test, drawn but not yet evaluated or committed:
    its ``directions``, ``centres`` and ``points`` (the (n * len(centres),
    d) points to evaluate, sample-major), and ``seeds``, the per-point
    sample seeds, if ``fun`` takes them.
    """

    search: Search
    final_status: int | None
    n: int
    xi: Float64Array
    seeds: npt.NDArray[np.uint64] | None
    compare_seed: int
    generator_state: dict[str, Any]
    what: str
    directions: Float64Array | None = None
    centres: Float64Array = dataclasses.field(default_factory=lambda: np.empty((0, 0)))
    points: Float64Array = dataclasses.field(default_factory=lambda: np.empty((0, 0)))

    def comparison_key(self) -> tuple[int, int, int, float]:
        """Plans with the same key share one batched compare call."""
        s = self.search.settings
        if self.final_status is not None:
            return (0, self.n, final_resamples(s.eta), final_level(s.eta))
        k = len(self.centres) - 1
        return (k, self.n, self.search.resamples(k), s.step_eta / k)

    def place(self, centres: Float64Array) -> None:
        """The points: each centre plus each perturbation, as drawn (or
        clipped or reflected into the box, if the settings say so)."""
        s = self.search.settings
        self.centres = centres
        # ((centre * 1) + 0) + xi: the centre plus the perturbation, each row
        # of the batch sample-major, as generate_batched_points_fast lays it out.
        self.points = BOUNDARIES[s.boundary](
            generate_batched_points_fast(np.zeros(s.d), centres, np.ones(self.n), self.xi), s.lower, s.upper)
        if self.seeds is not None:
            self.seeds = np.repeat(self.seeds, len(centres))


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


class Search:
    """One search: its settings, the problem and its plain-data state."""

    def __init__(self, settings: Settings, draw: Callable[[np.random.Generator, int], Float64Array],
                 directions: Callable[..., Any] | None, state: SearchState, index: int, label: str) -> None:
        self.settings, self.draw, self.directions, self.state = settings, draw, directions, state
        self.index, self.label = index, label
        # The generator at the state's position, advanced by every plan; the
        # state takes a plan's position only when the plan is committed.
        self.live = np.random.Generator(np.random.PCG64())
        self.resume(state)

    def resume(self, state: SearchState) -> None:
        self.state = state
        self.live.bit_generator.state = state.generator_state

    def step_cost(self) -> int:
        return self.state.n_samples * (self.direction_count() + 1)

    def final_samples(self, n_samples: int | None = None) -> int:
        return final_sample_count(self.state.n_samples if n_samples is None else n_samples, self.settings.alpha)

    def cost_to_end(self) -> int:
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
        """Why the search ends now, if it does."""
        s, st = self.settings, self.state
        if st.stopping is not None:
            return st.stopping
        if st.step < s.step_tolerance:
            return SUCCESS
        if out_of_time:
            return TIME
        if st.nfev + self.cost_to_end() > s.max_evaluations:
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

    def plan_step(self) -> Plan:
        s, st, generator = self.settings, self.state, self.live
        if self.directions is not None:
            chosen = np.asarray(self.directions(generator, st.x.copy(), st.step), dtype=np.float64)
            if chosen.ndim != 2 or chosen.shape[1] != s.d or chosen.shape[0] != s.n_directions:
                raise ValueError(f"directions must return a ({s.n_directions}, {s.d}) array, not {chosen.shape}")
            if not np.isfinite(chosen).all():
                raise ValueError("directions returned values that are not finite")
            tried = list(chosen)
        else:
            tried = direction_pairs(generator, st.x, st.step, s.n_directions, s.lower, s.upper)
        plan = self._plan(st.n_samples, None, f"{self.label}step {st.nit}")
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
        plan.directions = np.array(directions, dtype=np.float64).reshape(len(directions), s.d)
        plan.place(np.array(centres))
        return plan

    def plan_final(self, status: int) -> Plan:
        st = self.state
        plan = self._plan(self.final_samples(), status, f"{self.label}the final test")
        plan.place(np.vstack([st.x, st.x0]))
        return plan

    def _plan(self, n: int, status: int | None, what: str) -> Plan:
        s, generator = self.settings, self.live
        xi = self.draw(generator, n)
        seeds = generator.integers(0, 2**64, size=n, dtype=np.uint64) if s.sample_seeds else None
        compare_seed = int(generator.integers(0, 2**64, dtype=np.uint64))
        return Plan(self, status, n, xi, seeds, compare_seed, dict(generator.bit_generator.state), what)

    def commit_step(self, plan: Plan, values: Float64Array, lci: Float64Array, uci: Float64Array,
                    estimate: Float64Array) -> None:
        """The step's decision, from its candidates' limits (the last row
        being the incumbent's own risk)."""
        s, st = self.settings, self.state
        assert plan.directions is not None
        directions, k = plan.directions, len(plan.directions)
        st.nfev += values.size
        st.generator_state = plan.generator_state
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

    def commit_final(self, plan: Plan, values: Float64Array, both: tuple[float, float],
                     alone: tuple[float, float, float]) -> None:
        """The end: x against x0 (estimate, lower limit), and the risk at x
        (estimate, lower and upper limits)."""
        st = self.state
        assert plan.final_status is not None
        st.nfev += values.size
        st.generator_state = plan.generator_state
        st.status = plan.final_status
        st.final = (alone[0], alone[1], alone[2], both[0], both[1])
