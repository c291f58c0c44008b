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

import functools
import math
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin import _api, _choice
from kovalin._box import project
from kovalin._engine import Commit, Engine
from kovalin._plans import ChoicePlan, Plan, StepPlan
from kovalin._population_state import HISTORY, MOST_POPULATION, PopulationSettings, PopulationState, choice_cost
from kovalin._ranks import rank_correlation
from kovalin._risk import risk_limits, upper_cvars, upper_cvars_and_halves
from kovalin._samples import choice_samples, final_level, final_resamples
from kovalin._status import BUDGET, BY_RULE, CONDITION, DIVERGED, DIVERGED_SIGMA, STAGNATION, SUCCESS, TIME

Float64Array = npt.NDArray[np.float64]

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


@functools.cache
def strategy(d: int, population: int) -> tuple[Float64Array, int]:
    """The tutorial's parameters for this d and population, computed once
    per population, as cma_update takes them (one array), and the
    generations between eigendecompositions of C."""
    weights, mu, mu_eff, c_sigma, d_sigma, c_c, c_1, c_mu, chi_n, interval = _api.cma_parameters(d, population)
    packed = np.concatenate([[mu, mu_eff, c_sigma, d_sigma, c_c, c_1, c_mu, chi_n, interval], weights])
    packed.flags.writeable = False
    return packed, int(interval)


def fresh_state(x0: Float64Array, settings: PopulationSettings, sequence: np.random.SeedSequence) -> PopulationState:
    d = x0.size
    generator = np.random.Generator(np.random.PCG64(sequence))
    return PopulationState(
        x=x0.copy(), x0=x0.copy(), mean=x0.copy(), sigma=settings.step, C=np.eye(d), B=np.eye(d), D=np.ones(d),
        p_sigma=np.zeros(d), p_c=np.zeros(d), n_samples=settings.n_samples, correlation=None, nit=0, nfev=0,
        generator_state=dict(generator.bit_generator.state), seed=sequence.entropy,
        spawn_key=tuple(sequence.spawn_key), history=PopulationState.fresh_history(),
        population=settings.population)


class Population(Engine):
    """One population search."""

    settings: PopulationSettings
    state: PopulationState

    def probes_mean(self, nit: int | None = None) -> bool:
        """Whether this generation (or generation ``nit``) also estimates
        the mean's risk, at its own (fresh) perturbations."""
        every = self.settings.risk_every
        return every > 0 and (self.state.nit if nit is None else nit) % every == 0

    def budget_needed(self) -> int:
        """The most evaluations the next generation, the choice among the
        runs and a final test after them can take."""
        st = self.state
        return self._needed(st.population, st.n_samples, len(st.ends), st.nit)

    def _needed(self, population: int, n_samples: int, ends: int, nit: int) -> int:
        s = self.settings
        grown = min(math.ceil(n_samples * s.sample_growth), s.max_samples)
        return (n_samples * (population + self.probes_mean(nit)) + choice_cost(s, ends)
                + 2 * self.final_samples(grown))

    def closing_cost(self) -> int:
        st = self.state
        return super().closing_cost() + (choice_cost(self.settings, len(st.ends)) if st.chosen is not None else 0)

    def goes_on(self) -> bool:
        """Also a run that ended by its own rule where this budget leaves
        room for the IPOP restart that the commit of its last generation
        would then have begun."""
        return super().goes_on() or self._restarts()

    def reopen(self) -> bool:
        restart = self._restarts()  # judged on the ended state
        if not super().reopen():
            return False
        self.state.chosen = self.state.stopping = None
        if restart:
            self._restart()
        return True

    def end_by_rule(self) -> int | None:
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
        end = st.stopping
        if end is None and (self.diverged(st.mean) or (not self.boxed() and st.sigma > DIVERGED_SIGMA * s.step)):
            end = DIVERGED
        if end is None:
            end = self.end_by_rule()
        if end is None and out_of_time:
            end = TIME
        if end is None and st.nfev + self.budget_needed() > s.max_evaluations:
            end = BUDGET
        return end

    def ask(self, out_of_time: bool) -> Plan:
        """A generation, the final test, or first, where the search ends
        with earlier runs' answers, the choice among them."""
        end = self.stop_reason(out_of_time)
        if end is None:
            return self.ask_step()
        if self.state.ends and self.state.chosen is None:
            return self._ask_choice(end)
        return self.ask_final(end)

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

    def ask_step(self) -> StepPlan:
        s, st = self.settings, self.state
        # The candidates' normals come from the search's own PCG64, read and
        # advanced natively, before the perturbations are drawn from it.
        position = dict(self.live.bit_generator.state)
        inner = position["state"]
        words = np.array([inner["state"] >> 64, inner["state"] & _WORD, inner["inc"] >> 64, inner["inc"] & _WORD],
                         dtype=np.uint64)
        z, candidates, after = _api.cma_sample(st.mean, st.sigma, st.B, st.D, words, st.population)
        position["state"] = {"state": (int(after[0]) << 64) | int(after[1]), "inc": inner["inc"]}
        self.live.bit_generator.state = position
        plan: StepPlan = self.plan_from(self.live, StepPlan, st.n_samples, f"{self.label}generation {st.nit}",
                                        detail=(z, candidates))
        centres = project(candidates, s.lower, s.upper)
        if self.probes_mean():
            centres = np.vstack([centres, st.x])
        plan.place(np.ascontiguousarray(centres), s)
        return plan

    def _ask_choice(self, end: int) -> ChoicePlan:
        """The runs' answers on common perturbations from the choice's own
        stream: the search's stream, which the final test draws from next,
        stays where the last generation left it."""
        s, st = self.settings, self.state
        sequence = np.random.SeedSequence(st.seed, spawn_key=tuple(st.spawn_key) + (CHOICE_STREAM,))
        generator = np.random.Generator(np.random.PCG64(sequence))
        plan: ChoicePlan = self.plan_from(generator, ChoicePlan, choice_samples(s.max_samples, s.alpha),
                                          f"{self.label}the choice among the runs")
        plan.end = end
        plan.place(np.ascontiguousarray(np.vstack(st.ends + [st.x])), s)
        return plan

    def answer(self) -> Float64Array:
        """The chosen run's answer once the choice is made, else x."""
        st = self.state
        return st.x if st.chosen is None else (st.ends + [st.x])[st.chosen]

    def _ranking(self, plan: StepPlan, scores: Float64Array) -> npt.NDArray[np.uint64]:
        """The candidates best first; a repaired one pays the squared
        distance of its repair in units of sigma, times REPAIR_WEIGHT / d of
        the generation's spread of scores."""
        s, st = self.settings, self.state
        candidates = plan.detail[1]
        lam = st.population
        repaired = np.flatnonzero((plan.centres[:lam] != candidates).any(axis=1))
        if repaired.size:
            spread = float(scores.max()) - float(scores.min())
            weight = REPAIR_WEIGHT * spread / s.d if spread > 0.0 else 1.0
            scores = scores.copy()
            squared_sigma = st.sigma * st.sigma
            for j in repaired.tolist():
                gap = (candidates[j] - plan.centres[j]).tolist()
                # In a box so narrow that sigma squared underflows, the
                # distance is taken in units of sigma first.
                distance = (math.fsum(v * v for v in gap) / squared_sigma if squared_sigma > 0.0
                            else math.fsum((v / st.sigma) ** 2 for v in gap))
                scores[j] += weight * distance
        return np.argsort(scores, kind="stable").astype(np.uint64)

    def tell_step(self, plan: Plan, values: Float64Array, tested: Any) -> Commit:
        """The generation's outcome (or the choice's), computed and any
        failure raised before the round commits a single search."""
        if isinstance(plan, ChoicePlan):
            return self._tell_choice(plan, values)
        assert isinstance(plan, StepPlan)
        s, st = self.settings, self.state
        lam = st.population
        correlation = None
        if plan.n >= 2:
            scores, first, second = upper_cvars_and_halves(values[:, :lam], s.alpha, plan.n // 2)
            correlation = rank_correlation(first, second)
        else:  # one sample (the noiseless reference): no halves to compare
            scores = upper_cvars(values[:, :lam], s.alpha)
        fresh, low, high = self._fresh_risk(plan, values) if values.shape[1] > lam else (math.nan,) * 3
        order = self._ranking(plan, scores)
        generation = st.nit - st.run_start
        parameters, interval = strategy(s.d, lam)
        updated = _api.cma_update(st.mean, st.sigma, st.C, st.B, st.D, st.p_sigma, st.p_c, plan.detail[0], order,
                                  generation, (generation + 1) % interval == 0, parameters)
        best = float(scores[int(order[0])])

        def commit() -> None:
            history = st.history
            for name, value in (("x", st.x.copy()), ("sigma", st.sigma), ("n_samples", st.n_samples),
                                ("population", lam), ("best", best), ("cvar", fresh), ("cvar_low", low),
                                ("cvar_high", high),
                                ("correlation", math.nan if correlation is None else correlation)):
                history[name].append(value)
            self.account(plan, values, closing=False)
            st.mean, st.sigma, st.C, st.B, st.D, st.p_sigma, st.p_c = updated
            st.x = project(st.mean, s.lower, s.upper).copy()
            if correlation is not None:
                st.correlation = correlation if st.correlation is None else (
                    (1.0 - CORRELATION_WEIGHT) * st.correlation + CORRELATION_WEIGHT * correlation)
            if st.correlation is not None and st.correlation < CORRELATION_THRESHOLD:
                st.n_samples = min(math.ceil(st.n_samples * s.sample_growth), s.max_samples)
            st.nit += 1
            history["nfev"].append(st.nfev)
            if self._restarts():
                self._restart()
        return commit

    def _restarts(self) -> bool:
        """Whether the run ends by its own rule here and an IPOP restart
        follows: one is left, and the budget has room for its first
        generation and the end after it."""
        s, st = self.settings, self.state
        return (s.ipop > len(st.ends) and self.end_by_rule() is not None and 2 * st.population <= MOST_POPULATION
                and st.nfev + self._needed(2 * st.population, s.n_samples, len(st.ends) + 1, st.nit)
                <= s.max_evaluations)

    def _restart(self) -> None:
        """A new run from x0 with twice the population."""
        s, st = self.settings, self.state
        d = s.d
        st.ends.append(st.x)
        st.population *= 2
        st.run_start = st.nit
        st.mean, st.sigma, st.C, st.B, st.D = st.x0.copy(), s.step, np.eye(d), np.eye(d), np.ones(d)
        st.p_sigma, st.p_c = np.zeros(d), np.zeros(d)
        st.n_samples, st.correlation = s.n_samples, None
        st.x = project(st.mean, s.lower, s.upper).copy()

    def _tell_choice(self, plan: ChoicePlan, values: Float64Array) -> Commit:
        best, _ = _choice.least(values, self.settings.alpha)
        end = plan.end

        def commit() -> None:
            self.account(plan, values, closing=True)
            self.state.chosen, self.state.stopping = best, end
        return commit

    def _fresh_risk(self, plan: Plan, values: Float64Array) -> tuple[float, float, float]:
        """The mean's risk from the generation's perturbations (its last
        column), with its limits at the final test's level. The plan's own
        compare seed, drawn for every generation, so no draw is added."""
        s = self.settings
        (fun,), (low,), (high,) = risk_limits(values[:, -1][None, :], s.alpha, final_level(s.eta),
                                              final_resamples(s.eta), [plan.compare_seed])
        return float(fun), float(low), float(high)

    def last_risk(self) -> tuple[float, float, float]:
        """The mean's latest risk from fresh samples and its limits (NaN
        before the first)."""
        history = self.state.history
        risks = history["cvar"]
        for i in range(len(risks) - 1, self.state.run_start - 1, -1):  # the latest first
            if not math.isnan(risks[i]):
                return risks[i], history["cvar_low"][i], history["cvar_high"][i]
        return math.nan, math.nan, math.nan

    def report(self) -> dict[str, Any]:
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
        st = self.state
        return {**self.ended(), "sigma": st.sigma, "n_samples": st.n_samples, "population": st.population,
                "ipop_restarts": len(st.ends), "run_answers": np.array(st.ends + [st.x]), **self.failures(),
                "history": self.history(("x",)), "seed": st.seed, "spawn_key": st.spawn_key}


def noiseless(fun: Callable[[Float64Array], Float64Array], x0: Float64Array, step: float, max_evaluations: int,
              target: float, rng: int, population: int | None = None) -> tuple[int | None, float]:
    """The engine on a deterministic ``fun`` (one sample, no perturbation,
    no bounds): the evaluations until a candidate's value first reaches
    ``target`` (None if none did within ``max_evaluations``), and the least
    value seen. The reference comparison with the cma package runs on it
    (bench/bench_cma_reference.py)."""
    d = x0.size
    lam = _api.cma_default_lambda(d) if population is None else population
    settings = PopulationSettings(d=d, alpha=1.0, eta=0.05, n_samples=1, max_samples=1, sample_growth=1.5,
                                  population=lam, step=step, step_tolerance=0.0, risk_every=0, lower=None,
                                  upper=None, boundary=None, max_evaluations=max_evaluations, sample_seeds=False)
    engine = Population(settings, lambda generator, n: np.zeros((n, d)), fresh_state(
        np.asarray(x0, dtype=np.float64), settings, np.random.SeedSequence(rng)), 0, "")
    best, spent = math.inf, 0
    while spent + lam <= max_evaluations:
        plan = engine.ask_step()
        values = np.asarray(fun(plan.points), dtype=np.float64).reshape(1, lam)
        reached = np.flatnonzero(values[0] <= target)
        best = min(best, float(values.min()))
        if reached.size:
            return spent + lam, best  # whole generations, as the cma package counts
        spent += lam
        engine.tell_step(plan, values, None)()
    return None, best


__all__ = ["BY_RULE", "HISTORY", "Population", "PopulationSettings", "PopulationState", "fresh_state", "noiseless"]
