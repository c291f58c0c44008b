"""The population search: CMA-ES on sample CVaRs with common random
numbers and growing samples, an engine (_engine.py) beside the direct
search.

Each generation draws lambda candidates from N(m, sigma^2 C) and one fresh
set of n perturbations that every candidate shares (row i * lambda + j of
the batch is candidate j plus perturbation i), scores each candidate by its
sample upper-tail CVaR over those n, and updates m, sigma and C from the
ranking (kernels/cma.cpp: Hansen's tutorial of 2016, in a fixed order, the
same bits on every machine). A candidate outside the box is evaluated at
its projection and ranked by its score plus a penalty on the squared
repair distance, while the update learns from the sample as drawn.

The sample grows when the ranking is mostly noise: the candidates' CVaRs
on the first floor(n / 2) perturbations and on the rest are rank-correlated
(Spearman, ties at their average rank), a running mean of that correlation
is kept (the newest with weight 0.2), and while it is below 0.5 each
generation multiplies n by ``sample_growth``, up to ``max_samples``.

With ``ipop`` restarts, a search that ends by its own rule (its step below
the tolerance, the covariance's condition, stagnation) while the budget
allows begins again from x0 with the first step, the first sample size and
twice the population (IPOP). Each run's answer is kept; when the search
ends, the answers are evaluated on one set of common perturbations from a
stream of their own and the least risk among them is the answer that the
final test, on the search's own fresh perturbations, reports on.
"""

from __future__ import annotations

import dataclasses
import functools
import math
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin import _api
from kovalin._state import State, floats, history_field, number
from kovalin._engine import (CONDITION, MESSAGES, STAGNATION, SUCCESS, BUDGET, TIME, Engine, Plan, compare_groups,
                             final_level, final_resamples, final_sample_count, project, upper_cvars)

Float64Array = npt.NDArray[np.float64]

# The history's columns, one entry per generation (see SearchResult).
HISTORY_COLUMNS = {"x": ("nit", "d"), "sigma": ("nit",), "n_samples": ("int", "nit"),
                   "population": ("int", "nit"), "best": ("nit",), "cvar": ("nit",), "cvar_low": ("nit",),
                   "cvar_high": ("nit",), "correlation": ("nit",), "nfev": ("int", "nit")}
HISTORY = tuple(HISTORY_COLUMNS)
# The running mean of the halves' rank correlation: the newest value's
# weight, and the level below which the sample grows.
CORRELATION_WEIGHT = 0.2
CORRELATION_THRESHOLD = 0.5
# sqrt of the covariance's condition number at which the search ends (the
# cma package's default, 1e14, for the condition number itself).
MOST_AXIS_RATIO = 1e7
STAGNANT_FACTOR = 0.5
# A repaired candidate pays REPAIR_WEIGHT / d of the generation's spread of
# scores per squared sigma of its repair: weak enough that where the optimum
# lies on a face the mean settles on it or just past it (so its projection,
# the answer, is on the face), strong enough to pull the mean back into the
# box where the optimum lies inside. With the whole spread per squared sigma
# the mean stayed about a sigma inside each such face, and sigma shrank
# there before the mean reached it.
REPAIR_WEIGHT = 0.1
_WORD = (1 << 64) - 1
# The spawn key's last word of the stream the choice among the runs draws
# from, a child of the search's own sequence that no other stream uses.
CHOICE_STREAM = 0x69706F70


@dataclasses.dataclass
class PopulationSettings:
    """What shapes a population search's results, checked once."""

    d: int
    alpha: float
    eta: float
    n_samples: int
    max_samples: int
    sample_growth: float
    population: int
    step: float
    step_tolerance: float
    risk_every: int
    lower: Float64Array | None
    upper: Float64Array | None
    boundary: str | None
    max_evaluations: int
    sample_seeds: bool
    failure_value: float | None = None
    relative: bool = False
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


def choice_samples(settings: PopulationSettings) -> int:
    """The perturbations of the choice among the runs: as many as a final
    test after the most samples a generation can take."""
    return final_sample_count(settings.max_samples, settings.alpha)


def choice_cost(settings: PopulationSettings, ends: int) -> int:
    """The choice's evaluations after ``ends`` earlier runs: theirs and the
    last run's answer (none without earlier runs)."""
    return (ends + 1) * choice_samples(settings) if ends else 0


@functools.cache
def eigen_interval(d: int, population: int) -> int:
    """The generations between eigendecompositions of C, from the
    tutorial's parameters for this d and population."""
    return int(_api.cma_parameters(d, population)[9])


def fresh_state(x0: Float64Array, settings: PopulationSettings, sequence: np.random.SeedSequence) -> PopulationState:
    d = x0.size
    generator = np.random.Generator(np.random.PCG64(sequence))
    return PopulationState(
        x=x0.copy(), x0=x0.copy(), mean=x0.copy(), sigma=settings.step, C=np.eye(d), B=np.eye(d), D=np.ones(d),
        p_sigma=np.zeros(d), p_c=np.zeros(d), n_samples=settings.n_samples, correlation=None, nit=0, nfev=0,
        generator_state=dict(generator.bit_generator.state), seed=sequence.entropy,
        spawn_key=tuple(sequence.spawn_key), history={name: [] for name in HISTORY},
        population=settings.population)


def average_ranks(values: Float64Array) -> Float64Array:
    """Ranks from 1, tied values sharing their average rank."""
    order = np.argsort(values, kind="stable")
    ordered = values[order]
    ranks = np.empty(values.size)
    i = 0
    while i < values.size:
        j = i
        while j + 1 < values.size and ordered[j + 1] == ordered[i]:
            j += 1
        ranks[order[i:j + 1]] = (i + j) / 2.0 + 1.0
        i = j + 1
    return ranks


def rank_correlation(a: Float64Array, b: Float64Array) -> float | None:
    """Spearman's correlation of a and b, every sum correctly rounded (so
    in no particular order); None when either is constant."""
    ra, rb = average_ranks(a).tolist(), average_ranks(b).tolist()
    n = len(ra)
    mean_a, mean_b = math.fsum(ra) / n, math.fsum(rb) / n
    da, db = [v - mean_a for v in ra], [v - mean_b for v in rb]
    spread = math.fsum(v * v for v in da) * math.fsum(v * v for v in db)
    if spread == 0.0:
        return None
    return math.fsum(x * y for x, y in zip(da, db)) / math.sqrt(spread)


class Population(Engine):
    """One population search."""

    settings: PopulationSettings
    state: PopulationState

    def __init__(self, settings: PopulationSettings, draw: Callable[[np.random.Generator, int], Float64Array],
                 state: PopulationState, index: int, label: str) -> None:
        super().__init__(settings, draw, state, index, label)
        # Why the search ends, while the choice among its runs is made first.
        self.ending: int | None = None

    def probes_mean(self, nit: int | None = None) -> bool:
        """Whether this generation (or generation ``nit``) also estimates
        the mean's risk, at its own (fresh) perturbations."""
        every = self.settings.risk_every
        return every > 0 and (self.state.nit if nit is None else nit) % every == 0

    def cost_to_end(self) -> int:
        """The most evaluations the next generation, the choice among the
        runs and a final test after them can take."""
        st = self.state
        return self._cost_to_end(st.population, st.n_samples, len(st.ends), st.nit)

    def _cost_to_end(self, population: int, n_samples: int, ends: int, nit: int) -> int:
        s = self.settings
        grown = min(math.ceil(n_samples * s.sample_growth), s.max_samples)
        return (n_samples * (population + self.probes_mean(nit)) + choice_cost(s, ends)
                + 2 * self.final_samples(grown))

    def closing_cost(self) -> int:
        st = self.state
        return super().closing_cost() + (choice_cost(self.settings, len(st.ends)) if st.chosen is not None else 0)

    def reopen(self) -> bool:
        if not super().reopen():
            return False
        self.state.chosen = self.state.stopping = None
        return True

    def own_end(self) -> int | None:
        """The run's own end: its step below the tolerance, the covariance's
        condition or stagnation."""
        s, st = self.settings, self.state
        if st.sigma * float(st.D[-1]) < s.step_tolerance:
            return SUCCESS
        if float(st.D[-1]) > MOST_AXIS_RATIO * float(st.D[0]):
            return CONDITION
        if self.stagnant():
            return STAGNATION
        return None

    def stop_reason(self, out_of_time: bool) -> int | None:
        s, st = self.settings, self.state
        reason = st.stopping if st.stopping is not None else self.own_end()
        if reason is None and out_of_time:
            reason = TIME
        if reason is None and st.nfev + self.cost_to_end() > s.max_evaluations:
            reason = BUDGET
        self.ending = reason if reason is not None and st.ends and st.chosen is None else None
        return None if self.ending is not None else reason

    def stagnant(self) -> bool:
        """Whether the last ``stagnation`` generations all had max_samples
        and sigma has not halved over them: the ranking, as exact as the
        samples allow, no longer finds smaller steps worth taking."""
        s, history = self.settings, self.state.history
        g = s.stagnation
        if g == 0 or self.state.nit - self.state.run_start < g:
            return False
        if any(n != s.max_samples for n in history["n_samples"][-g:]):
            return False
        return bool(self.state.sigma > STAGNANT_FACTOR * history["sigma"][-g])

    def comparison_key(self, plan: Plan) -> tuple[int, int, int, float] | None:
        return super().comparison_key(plan) if plan.final_status is not None else None

    def plan_step(self) -> Plan:
        s, st = self.settings, self.state
        if self.ending is not None:
            return self._plan_choice()
        # The candidates' normals come from the search's own PCG64, read and
        # advanced natively, before the perturbations are drawn from it.
        position = dict(self.live.bit_generator.state)
        inner = position["state"]
        words = np.array([inner["state"] >> 64, inner["state"] & _WORD, inner["inc"] >> 64, inner["inc"] & _WORD],
                         dtype=np.uint64)
        z, candidates, after = _api.cma_sample(st.mean, st.sigma, st.B, st.D, words, st.population)
        position["state"] = {"state": (int(after[0]) << 64) | int(after[1]), "inc": inner["inc"]}
        self.live.bit_generator.state = position
        plan = self._plan(st.n_samples, None, f"{self.label}generation {st.nit}")
        centres = project(candidates, s.lower, s.upper)
        if self.probes_mean():
            centres = np.vstack([centres, st.x])
        plan.z, plan.candidates = z, candidates
        plan.place(np.ascontiguousarray(centres))
        return plan

    def _plan_choice(self) -> Plan:
        """The runs' answers on common perturbations from the choice's own
        stream: the search's stream, which the final test draws from next,
        stays where the last generation left it."""
        st = self.state
        sequence = np.random.SeedSequence(st.seed, spawn_key=tuple(st.spawn_key) + (CHOICE_STREAM,))
        generator = np.random.Generator(np.random.PCG64(sequence))
        plan = self.plan_from(generator, choice_samples(self.settings), None, f"{self.label}the choice among the runs")
        plan.choice = True
        plan.place(np.ascontiguousarray(np.vstack(st.ends + [st.x])))
        return plan

    def answer(self) -> Float64Array:
        """The chosen run's answer once the choice is made, else x."""
        st = self.state
        return st.x if st.chosen is None else (st.ends + [st.x])[st.chosen]

    def _ranking(self, plan: Plan, scores: Float64Array) -> npt.NDArray[np.uint64]:
        """The candidates best first; a repaired one pays the squared
        distance of its repair in units of sigma, times REPAIR_WEIGHT / d of
        the generation's spread of scores."""
        s, st = self.settings, self.state
        assert plan.candidates is not None
        lam = st.population
        repaired = np.flatnonzero((plan.centres[:lam] != plan.candidates).any(axis=1))
        if repaired.size:
            spread = float(scores.max()) - float(scores.min())
            weight = REPAIR_WEIGHT * spread / s.d if spread > 0.0 else 1.0
            scores = scores.copy()
            for j in repaired.tolist():
                gap = (plan.candidates[j] - plan.centres[j]).tolist()
                scores[j] += weight * (math.fsum(v * v for v in gap) / (st.sigma * st.sigma))
        return np.argsort(scores, kind="stable").astype(np.uint64)

    def commit_step(self, plan: Plan, values: Float64Array, *tests: Float64Array) -> None:
        self.decide(plan, values)()

    def decide(self, plan: Plan, values: Float64Array) -> Callable[[], None]:
        """The generation's outcome, computed (and any failure raised) before
        the round commits a single search; the returned call applies it."""
        s, st = self.settings, self.state
        if plan.choice:
            return self._decide_choice(plan, values)
        assert plan.z is not None
        lam = st.population
        scores = upper_cvars(values[:, :lam], s.alpha)
        fresh, low, high = self._fresh_risk(plan, values) if values.shape[1] > lam else (math.nan,) * 3
        order = self._ranking(plan, scores)
        generation = st.nit - st.run_start
        decompose = (generation + 1) % eigen_interval(s.d, lam) == 0
        updated = _api.cma_update(st.mean, st.sigma, st.C, st.B, st.D, st.p_sigma, st.p_c, plan.z, order,
                                  generation, decompose)
        correlation = None
        if plan.n >= 2:
            half = plan.n // 2
            correlation = rank_correlation(upper_cvars(values[:half, :lam], s.alpha),
                                           upper_cvars(values[half:, :lam], s.alpha))
        best = float(scores[int(order[0])])

        def commit() -> None:
            history = st.history
            history["x"].append(st.x.copy())
            history["sigma"].append(st.sigma)
            history["n_samples"].append(st.n_samples)
            history["population"].append(lam)
            history["best"].append(best)
            history["cvar"].append(fresh)
            history["cvar_low"].append(low)
            history["cvar_high"].append(high)
            history["correlation"].append(math.nan if correlation is None else correlation)
            st.nfev += values.size
            st.nfail += plan.failures
            st.generator_state = plan.generator_state
            st.mean, st.sigma, st.C, st.B, st.D, st.p_sigma, st.p_c = updated
            st.x = project(st.mean, s.lower, s.upper).copy()
            if correlation is not None:
                st.correlation = correlation if st.correlation is None else (
                    (1.0 - CORRELATION_WEIGHT) * st.correlation + CORRELATION_WEIGHT * correlation)
            if st.correlation is not None and st.correlation < CORRELATION_THRESHOLD:
                st.n_samples = min(math.ceil(st.n_samples * s.sample_growth), s.max_samples)
            st.nit += 1
            history["nfev"].append(st.nfev)
            if s.ipop > len(st.ends) and self.own_end() is not None:
                self._restart()
        return commit

    def _restart(self) -> None:
        """A new run from x0 with twice the population, if the budget leaves
        room for its first generation and the end after it."""
        s, st = self.settings, self.state
        if st.nfev + self._cost_to_end(2 * st.population, s.n_samples, len(st.ends) + 1, st.nit) > s.max_evaluations:
            return
        d = s.d
        st.ends.append(st.x)
        st.population *= 2
        st.run_start = st.nit
        st.mean, st.sigma, st.C, st.B, st.D = st.x0.copy(), s.step, np.eye(d), np.eye(d), np.ones(d)
        st.p_sigma, st.p_c = np.zeros(d), np.zeros(d)
        st.n_samples, st.correlation = s.n_samples, None
        st.x = project(st.mean, s.lower, s.upper).copy()

    def _decide_choice(self, plan: Plan, values: Float64Array) -> Callable[[], None]:
        st = self.state
        risks = upper_cvars(values, self.settings.alpha)
        best = int(np.argmin(risks))  # the first of equals
        ending = self.ending

        def commit() -> None:
            st.nfev += values.size
            st.nfail += plan.failures
            st.final_failures += plan.failures
            st.chosen, st.stopping = best, ending
        return commit

    def _fresh_risk(self, plan: Plan, values: Float64Array) -> tuple[float, float, float]:
        """The mean's risk from the generation's perturbations (its last
        column), with its bootstrap limits at the final test's level: zeros
        against -f, as the final test takes the risk at x. The plan's own
        compare seed, drawn for every generation, so no draw is added."""
        s = self.settings
        n = plan.n
        lci, uci, estimate = compare_groups(np.zeros((1, 1, n)), np.ascontiguousarray(-values[:, -1]).reshape(1, n),
                                            s.alpha, final_level(s.eta), final_resamples(s.eta), [plan.compare_seed])
        return float(estimate[0, 0]), float(lci[0, 0]), float(uci[0, 0])

    def last_risk(self) -> tuple[float, float, float]:
        """The mean's latest risk from fresh samples and its limits (NaN
        before the first)."""
        history = self.state.history
        known = [i for i, v in enumerate(history["cvar"]) if not math.isnan(v) and i >= self.state.run_start]
        if not known:
            return math.nan, math.nan, math.nan
        return history["cvar"][known[-1]], history["cvar_low"][known[-1]], history["cvar_high"][known[-1]]

    def progress_text(self) -> str:
        st = self.state
        return (f"{self.label}CVaR {self.last_risk()[0]:.6g}, best {st.history['best'][-1]:.6g} (selection-biased), "
                f"sigma {st.sigma:.3g}, n {st.n_samples}")

    def intermediate(self) -> dict[str, Any]:
        st, history = self.state, self.state.history
        fun, low, high = self.last_risk()
        grew = st.n_samples > history["n_samples"][-1]
        return {"x": st.x.copy(), "fun": fun, "fun_limits": (low, high), "best": history["best"][-1], "nit": st.nit,
                "nfev": st.nfev, "nfail": st.nfail, "sigma": st.sigma, "n_samples": st.n_samples,
                "tail": math.ceil(self.settings.alpha * history["n_samples"][-1]),
                "correlation": math.nan if st.correlation is None else st.correlation,
                "population": st.population, "ipop_restarts": len(st.ends),
                "decision": "more samples" if grew else "same samples"}

    def result(self) -> dict[str, Any]:
        st, d = self.state, self.settings.d
        assert st.status is not None and st.final is not None
        fun, low, high, improvement, improvement_lci = st.final
        history = {name: np.array(values) if values else np.empty((0, d) if name == "x" else 0)
                   for name, values in st.history.items()}
        return {"x": self.answer().copy(), "fun": fun, "fun_limits": (low, high), "improvement": improvement,
                "improvement_lci": improvement_lci, "nit": st.nit, "nfev": st.nfev, "status": st.status,
                "success": st.status in (SUCCESS, CONDITION, STAGNATION), "message": MESSAGES[st.status],
                "sigma": st.sigma, "n_samples": st.n_samples, "population": st.population,
                "ipop_restarts": len(st.ends), "run_answers": np.array(st.ends + [st.x]), "nfail": st.nfail,
                "history": history, "seed": st.seed,
                "spawn_key": st.spawn_key}


def noiseless(fun: Callable[[Float64Array], Float64Array], x0: Float64Array, step: float, max_evaluations: int,
              target: float, rng: int, population: int | None = None) -> tuple[int | None, float]:
    """The engine on a deterministic ``fun`` (one sample, no perturbation,
    no bounds): the evaluations until a candidate's value first reaches
    ``target`` (None if none did within ``max_evaluations``), and the least
    value seen. The reference comparison with the cma package runs on it
    (bench/bench_cma_reference.py)."""
    d = x0.size
    lam = _api.cma_default_lambda(d) if population is None else population
    settings = PopulationSettings(d, 1.0, 0.05, 1, 1, 1.5, lam, step, 0.0, 0, None, None, None, max_evaluations,
                                  False)
    engine = Population(settings, lambda generator, n: np.zeros((n, d)), fresh_state(
        np.asarray(x0, dtype=np.float64), settings, np.random.SeedSequence(rng)), 0, "")
    best, spent = math.inf, 0
    while spent + lam <= max_evaluations:
        plan = engine.plan_step()
        values = np.asarray(fun(plan.points), dtype=np.float64).reshape(1, lam)
        reached = np.flatnonzero(values[0] <= target)
        best = min(best, float(values.min()))
        if reached.size:
            return spent + lam, best  # whole generations, as the cma package counts
        spent += lam
        engine.commit_step(plan, values)
    return None, best


__all__ = ["BUDGET", "HISTORY", "TIME", "Population", "PopulationSettings", "PopulationState", "choice_cost",
           "fresh_state", "noiseless"]
