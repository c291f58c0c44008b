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
    max_evaluations: int
    sample_seeds: bool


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


def reflect(points: Float64Array, lower: Float64Array | None, upper: Float64Array | None) -> Float64Array:
    """Folds points back into the box, as a mirror at each face would."""
    if lower is None or upper is None:
        return points
    width = upper - lower
    t = np.mod(points - lower, 2.0 * width)
    return np.asarray(lower + np.where(t <= width, t, 2.0 * width - t), dtype=np.float64)


def least_resamples(k: int, eta: float) -> int:
    # (B - 1) * eta / K >= 10: the limit is not one of the last few replicates.
    return math.ceil(10 * k / eta) + 1


def final_resamples(eta: float) -> int:
    return max(1000, least_resamples(1, eta))


@dataclasses.dataclass
class Plan:
    """A step, or the final test, drawn but not yet evaluated or committed.

    A step's random basis is drawn here but orthonormalised later, with the
    other searches' in one stacked QR (``basis``); then ``directions``,
    ``centres`` and ``points`` (the (n * len(centres), d) points to
    evaluate, sample-major) are set, and ``seeds`` holds the per-point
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
    basis: Float64Array | None = None
    directions: Float64Array | None = None
    centres: Float64Array = dataclasses.field(default_factory=lambda: np.empty((0, 0)))
    points: Float64Array = dataclasses.field(default_factory=lambda: np.empty((0, 0)))

    def comparison_key(self) -> tuple[int, int, int, float]:
        """Plans with the same key share one batched compare call."""
        s = self.search.settings
        if self.final_status is not None:
            return (0, self.n, final_resamples(s.eta), s.eta)
        k = len(self.centres) - 1
        return (k, self.n, self.search.resamples(k), s.step_eta / k)

    def place(self, centres: Float64Array) -> None:
        """The points: each centre plus each perturbation, in the box."""
        s = self.search.settings
        self.centres = centres
        # ((centre * 1) + 0) + xi: the centre plus the perturbation, each row
        # of the batch sample-major, as generate_batched_points_fast lays it out.
        self.points = reflect(generate_batched_points_fast(np.zeros(s.d), centres, np.ones(self.n), self.xi),
                              s.lower, s.upper)
        if self.seeds is not None:
            self.seeds = np.repeat(self.seeds, len(centres))


def orthonormal_sets(plans: list[Plan]) -> None:
    """Every plan's directions from its basis, the bases in one QR: a
    uniformly random rotation's columns and their negatives, interleaved
    (q1, -q1, q2, -q2, ...), a positive spanning set; the first K."""
    drawn = [plan for plan in plans if plan.basis is not None]
    if not drawn:
        return
    bases: list[Float64Array] = [plan.basis for plan in drawn if plan.basis is not None]
    q, r = np.linalg.qr(np.stack(bases))
    q = q * np.where(np.diagonal(r, axis1=1, axis2=2) < 0, -1.0, 1.0)[:, None, :]
    d = q.shape[1]
    both = np.empty((len(drawn), 2 * d, d))
    both[:, 0::2], both[:, 1::2] = q.transpose(0, 2, 1), -q.transpose(0, 2, 1)
    for plan, sets in zip(drawn, both):
        plan.search.place_step(plan, np.ascontiguousarray(sets[:plan.search.settings.n_directions]))


class Search:
    """One search: its settings, the problem and its plain-data state."""

    def __init__(self, settings: Settings, draw: Callable[[np.random.Generator, int], Float64Array],
                 directions: Callable[..., Any] | None, state: SearchState, index: int, label: str) -> None:
        self.settings, self.draw, self.directions, self.state = settings, draw, directions, state
        self.index, self.label = index, label
        # The generator at the state's position, advanced by every plan; the
        # state takes a plan's position only when the plan is committed.
        self.live = np.random.Generator(np.random.PCG64())
        self.live.bit_generator.state = state.generator_state


    def step_cost(self) -> int:
        return self.state.n_samples * (self.direction_count() + 1)

    def final_cost(self) -> int:
        return 2 * self.final_samples()

    def final_samples(self) -> int:
        return max(self.state.n_samples, math.ceil(FINAL_TAIL / self.settings.alpha))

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
        if st.nfev + self.step_cost() + self.final_cost() > s.max_evaluations:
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
        chosen = None
        basis = None
        if self.directions is not None:
            chosen = np.asarray(self.directions(generator, st.x.copy(), st.step), dtype=np.float64)
            if chosen.ndim != 2 or chosen.shape[1] != s.d or chosen.shape[0] != s.n_directions:
                raise ValueError(f"directions must return a ({s.n_directions}, {s.d}) array, not {chosen.shape}")
            if not np.isfinite(chosen).all():
                raise ValueError("directions returned values that are not finite")
        else:
            basis = generator.standard_normal((s.d, s.d))
        plan = self._plan(st.n_samples, None, f"{self.label}step {st.nit}")
        plan.basis = basis
        if chosen is not None:
            self.place_step(plan, chosen)
        return plan

    def place_step(self, plan: Plan, chosen: Float64Array) -> None:
        s, st = self.settings, self.state
        if s.reuse_success and st.last_direction is not None:
            chosen = np.vstack([chosen, st.last_direction])
        plan.directions = np.ascontiguousarray(chosen)
        centres = np.empty((len(chosen) + 1, s.d))
        centres[0] = st.x
        # (d * s) + x, the points' own rule, then into the box.
        centres[1:] = reflect((plan.directions * st.step) + st.x, s.lower, s.upper)
        self.resamples(len(chosen))  # refused before anything is evaluated
        plan.place(centres)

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
