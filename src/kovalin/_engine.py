"""What every search method shares: the plans, the final test and the
engine interface that the rounds drive.

A method is an engine: it plans its next step (a generation of the
population search, a step of the direct search) as points to evaluate,
drawn from its own generator, and commits the step once the values are in;
a plan changes nothing until it is committed, so an exception from ``fun``
leaves the search at its last completed step, and each search's bits depend
on its own stream alone, whatever it was batched with. The rounds
(_rounds.py), the workers, the checkpoints and the final test serve every
engine alike.
"""

from __future__ import annotations

import abc
import dataclasses
import math
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from _kovalin import generate_batched_points_fast
from kovalin import _api
from kovalin._arguments import on_main_thread

Float64Array = npt.NDArray[np.float64]

SUCCESS, BUDGET, TIME, CONDITION, STAGNATION, CALLBACK = 0, 1, 2, 3, 4, 99
MESSAGES = {
    SUCCESS: "The step size fell below step_tolerance.",
    BUDGET: "The next step would exceed max_evaluations.",
    TIME: "max_time has passed.",
    CONDITION: "The covariance's condition number passed 1e14: the search has nothing left to learn.",
    STAGNATION: "sigma stopped shrinking at max_samples: steps smaller than the population's are beyond what "
                "its samples resolve.",
    CALLBACK: "`callback` raised `StopIteration`.",
}
# The tail size from which the percentile bootstrap's limits held their
# level in the null simulations (bench/bench_minimize.py): the final test,
# whose limits are the run's claim, never takes fewer.
FINAL_TAIL = 50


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


def compare_groups(candidates: Float64Array, incumbents: Float64Array, alpha: float, eta: float, resamples: int,
                   seeds: list[int]) -> tuple[Float64Array, Float64Array, Float64Array]:
    """kovalin.compare's native part on arrays built here (private, C-contiguous
    and finite: fun's values are checked), each group with its own seed."""
    try:
        lci, uci, _, _, cvar, incumbent_cvar = _api.compare(candidates, incumbents, alpha, eta, resamples,
                                                             np.array(seeds, dtype=np.uint64), False,
                                                             on_main_thread())
    except ValueError as error:
        if "overflow" not in str(error):
            raise
        raise ValueError("fun's values are too large: the sum of a tail of them overflows float64 (the risk of "
                         "a point is infinite); rescale fun") from None
    return lci, uci, cvar - incumbent_cvar[:, None]


def upper_cvars(values: Float64Array, alpha: float) -> Float64Array:
    """The upper-tail CVaR of each column."""
    rows = np.ascontiguousarray(np.negative(values.T))
    risks = _api.cvar_rows(rows, alpha, False, False)
    assert risks is not None  # fun's values are checked finite
    if not np.isfinite(risks).all():
        raise ValueError("fun's values are too large: the sum of a tail of them overflows float64 (the risk "
                         "of a point is infinite); rescale fun")
    return np.negative(risks)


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

    search: Engine
    final_status: int | None
    n: int
    xi: Float64Array
    seeds: npt.NDArray[np.uint64] | None
    compare_seed: int
    generator_state: dict[str, Any]
    what: str
    directions: Float64Array | None = None
    # A population's generation: its standard normal draws z and the
    # candidates as drawn, before any repair into the box.
    z: Float64Array | None = None
    candidates: Float64Array | None = None
    centres: Float64Array = dataclasses.field(default_factory=lambda: np.empty((0, 0)))
    points: Float64Array = dataclasses.field(default_factory=lambda: np.empty((0, 0)))
    # Values of fun that were not finite, counted as failure_value.
    failures: int = 0
    # A choice among a search's runs: no step, so the callback is not told.
    choice: bool = False

    def comparison_key(self) -> tuple[int, int, int, float] | None:
        """Plans with the same key share one batched compare call; None for
        a plan that is committed from its values alone."""
        return self.search.comparison_key(self)

    def place(self, centres: Float64Array) -> None:
        """The points: each centre plus each perturbation, as drawn (or
        clipped or reflected into the box, if the settings say so)."""
        s = self.search.settings
        self.centres = centres
        if s.relative:
            # centre + centre * xi, elementwise (two roundings, the same on
            # every machine), sample-major like the absolute points.
            raw = (centres[None, :, :] + centres[None, :, :] * self.xi[:, None, :]).reshape(-1, s.d)
        else:
            # ((centre * 1) + 0) + xi: the centre plus the perturbation, as
            # generate_batched_points_fast lays it out, sample-major.
            raw = generate_batched_points_fast(np.zeros(s.d), centres, np.ones(self.n), self.xi)
        self.points = BOUNDARIES[s.boundary](np.ascontiguousarray(raw), s.lower, s.upper)
        if self.seeds is not None:
            self.seeds = np.repeat(self.seeds, len(centres))




class Engine(abc.ABC):
    """One search of some method: its settings, the problem and its
    plain-data state (``x``, ``x0``, ``nit``, ``nfev``, the generator's
    state, ``stopping``, ``status`` and ``final`` at least).

    A method supplies the abstract methods, and ``comparison_key`` for its
    steps when they carry a test; the final test is shared."""

    settings: Any
    state: Any

    def __init__(self, settings: Any, draw: Callable[[np.random.Generator, int], Float64Array], state: Any,
                 index: int, label: str) -> None:
        self.settings, self.draw, self.state = settings, draw, state
        self.index, self.label = index, label
        self.resumed = False
        # The generator at the state's position, advanced by every plan; the
        # state takes a plan's position only when the plan is committed.
        self.live = np.random.Generator(np.random.PCG64())
        self.resume(state)

    def resume(self, state: Any) -> None:
        self.state = state
        self.live.bit_generator.state = state.generator_state

    def reopen(self) -> bool:
        """A search that ended on its budget goes on where the final test
        found it, if this call's budget leaves room for another step: the
        final test drew from a copy of the generator, so the run continues
        with the bits of one that never stopped. Whether it reopened."""
        st = self.state
        if st.status != BUDGET:
            return False
        spent = st.nfev - self.closing_cost()
        if spent + self.cost_to_end() > self.settings.max_evaluations:
            return False
        st.nfev, st.nfail = spent, st.nfail - st.final_failures
        st.status = st.final = None
        st.final_failures = 0
        return True

    def closing_cost(self) -> int:
        """The evaluations that closed the search after its last step (the
        final test), which a reopened search takes back."""
        return 2 * self.final_samples()

    def final_samples(self, n_samples: int | None = None) -> int:
        return final_sample_count(self.state.n_samples if n_samples is None else n_samples, self.settings.alpha)

    @abc.abstractmethod
    def stop_reason(self, out_of_time: bool) -> int | None:
        """Why the search ends now (a status), or None to go on."""

    @abc.abstractmethod
    def cost_to_end(self) -> int:
        """The most evaluations the next step and a final test after it can take."""

    @abc.abstractmethod
    def plan_step(self) -> Plan:
        """The next step, drawn but not evaluated (ask)."""

    @abc.abstractmethod
    def commit_step(self, plan: Plan, values: Float64Array, *tests: Float64Array) -> None:
        """The step's outcome from its values, and its test's limits when
        it has one (tell)."""

    def decide(self, plan: Plan, values: Float64Array) -> Callable[[], None]:
        """For a plan without a test: its outcome from its values, computed
        before the round commits any search (a failure then leaves every
        search at its last round), as a call that applies it."""
        return lambda: self.commit_step(plan, values)

    @abc.abstractmethod
    def progress_text(self) -> str:
        """The progress bar's line after a step."""

    @abc.abstractmethod
    def intermediate(self) -> dict[str, Any]:
        """What the callback is told after a step."""

    @abc.abstractmethod
    def result(self) -> dict[str, Any]:
        """The result's fields, once the final test has run."""

    def comparison_key(self, plan: Plan) -> tuple[int, int, int, float] | None:
        s = self.settings
        assert plan.final_status is not None
        return (0, plan.n, final_resamples(s.eta), final_level(s.eta))

    def answer(self) -> Float64Array:
        """The point the search ends with: what the final test reports on."""
        return np.asarray(self.state.x, dtype=np.float64)

    def plan_final(self, status: int) -> Plan:
        plan = self._plan(self.final_samples(), status, f"{self.label}the final test")
        plan.place(np.vstack([self.answer(), self.state.x0]))
        return plan

    def _plan(self, n: int, status: int | None, what: str) -> Plan:
        return self.plan_from(self.live, n, status, what)

    def plan_from(self, generator: np.random.Generator, n: int, status: int | None, what: str) -> Plan:
        """A plan of n perturbations (and sample seeds) drawn from ``generator``."""
        xi = self.draw(generator, n)
        seeds = generator.integers(0, 2**64, size=n, dtype=np.uint64) if self.settings.sample_seeds else None
        compare_seed = int(generator.integers(0, 2**64, dtype=np.uint64))
        return Plan(self, status, n, xi, seeds, compare_seed, dict(generator.bit_generator.state), what)

    def commit_final(self, plan: Plan, values: Float64Array, both: tuple[float, float],
                     alone: tuple[float, float, float]) -> None:
        """The end: x against x0 (estimate, lower limit), and the risk at x
        (estimate, lower and upper limits)."""
        st = self.state
        assert plan.final_status is not None
        # The generator stays where the last step left it: a larger budget
        # resumes from there (reopen).
        st.nfev += values.size
        st.nfail += plan.failures
        st.final_failures += plan.failures
        st.status = plan.final_status
        st.final = (alone[0], alone[1], alone[2], both[0], both[1])
