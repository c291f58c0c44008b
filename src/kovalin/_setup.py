"""A call of ``minimize`` made into its searches: the options read through
the table (_options.py), the rules behind their defaults computed, the
settings built by keyword, one engine per starting point, and everything
that cannot run refused before the first evaluation."""

from __future__ import annotations

import dataclasses
import math
import time
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin import _api, _problem, _scenarios
from kovalin._arguments import entropy, whole_count
from kovalin._direct_state import SearchState, Settings
from kovalin._engine import Engine
from kovalin._options import Given
from kovalin._population import Population, fresh_state
from kovalin._population_state import MOST_POPULATION, PopulationSettings
from kovalin._samples import FINAL_TAIL, final_sample_count
from kovalin._search import Search

Float64Array = npt.NDArray[np.float64]

# The defaults that reached the risk-averse optimum with the fewest
# evaluations on the tuning half of bench/bench_risk_suite.py: few
# directions and few samples per step, grown only when a step is
# inconclusive.
DIRECTIONS = 4
LEAST_SAMPLES = 10
MOST_SAMPLES = 16  # times n_samples
# The population search's population in multiples of CMA-ES's default,
# 4 + floor(3 ln d): of the twelve settings tried on the tuning split of
# bench/bench_risk_suite.py (d = 2 to 20, bench/risk_tuning.py), twice the
# population with n0 = 3 had the largest sum of both areas (0.956 and
# 0.622, against 0.957 and 0.577 for n0 = 5 with the default population).
POPULATION_FACTOR = 2
# The default step_tolerance: a tenth of the perturbation's smallest scale
# (a design resolved finer than its own tolerance is made no better), at
# most a sixteenth of the first step; 1e-6 without a scale.
TOLERANCE_OF_SCALE, TOLERANCE_WITHOUT_SCALE = 0.1, 1e-6
# The population ends when sigma has not halved in this many generations at
# max_samples: 10 + ceil(30 d / lambda).
STAGNATION_GENERATIONS, STAGNATION_PER_D = 10, 30


@dataclasses.dataclass
class Setup:
    """Everything a run needs: the searches, their settings and streams, and
    the call's own options."""

    method: str
    settings: Any
    searches: list[Engine]
    starts: Float64Array
    many: bool
    streams: list[np.random.SeedSequence]
    sequence: np.random.SeedSequence
    budget: int
    step: float
    deadline: float | None
    args: tuple[Any, ...]
    given: Given

    def resumed_budget(self, taken_back: int) -> int:
        """Each restart's budget in a resumed run whose choices among the
        restarts, ``taken_back`` evaluations, stay counted: under
        ``max_evaluations_total`` they come out of the restarts' shares."""
        given, s = self.given, self.settings
        if not self.many or taken_back == 0:
            return int(s.max_evaluations)
        return _share(given.value("max_evaluations"), given.given("max_evaluations"),
                      given.value("max_evaluations_total"), len(self.starts), True, s.max_samples, s.alpha,
                      taken_back)


def prepare(fun: Callable[..., Any], x0: Any, given: Given) -> Setup:
    if not callable(fun):
        raise TypeError(f"fun must be callable, not {type(fun).__name__}")
    starts, many = _problem.starts(x0)
    d = starts.shape[1]
    lower, upper = _problem.box(given.raw("bounds"), d)
    if lower is not None and upper is not None and not ((lower <= starts) & (starts <= upper)).all():
        raise ValueError("x0 must lie inside bounds")
    boundary = given.value("boundary")
    perturbation = given.raw("perturbation")
    scenarios = _scenarios.source(given.raw("scenarios"))
    if perturbation is None and scenarios is None:
        raise TypeError("minimize() needs perturbation= (the implementation noise), scenarios= (the randomness "
                        "fun is evaluated under), or both")
    draw = _problem.perturbation_draw(perturbation, d)
    bank = _scenarios.bank_rows(scenarios)
    final = given.value("final_samples")
    if bank is not None and final is not None and final > bank:
        raise ValueError(f"final_samples ({final}) must be at most the bank's {bank} scenarios")
    alpha, eta = given.value("alpha"), given.value("eta")
    method = given.method
    step, of_box = _first_step(given, lower, upper)
    relative = given.value("relative")
    tolerance = given.value("step_tolerance")
    if tolerance is None:
        scale = _problem.noise_scale(perturbation, draw, starts, relative)
        tolerance = TOLERANCE_WITHOUT_SCALE if scale is None else min(TOLERANCE_OF_SCALE * scale, step / 16.0)
    if step < tolerance:
        what = "a quarter of the box's narrowest width" if of_box else "the initial step"
        raise ValueError(f"the initial step ({step:.6g}, {what}) is below step_tolerance ({tolerance:.6g}): "
                         "the search would stop before its first step; pass a smaller step_tolerance")
    growth = given.value("sample_growth")
    budget = given.value("max_evaluations")
    total = given.value("max_evaluations_total")
    max_time = given.value("max_time")
    deadline = None if max_time is None else time.monotonic() + max_time
    given.value("callback")
    args = given.value("args")
    rng = given.raw("rng")
    sequence = rng if isinstance(rng, np.random.SeedSequence) else np.random.SeedSequence(
        None if rng is None else entropy(rng))
    streams = _streams(sequence, len(starts)) if many else [sequence]
    labels = [f"restart {i}, " if many else "" for i in range(len(starts))]
    common = dict(d=d, alpha=alpha, eta=eta, sample_growth=growth, step_tolerance=tolerance, lower=lower,
                  upper=upper, boundary=boundary, sample_seeds=given.value("sample_seeds"),
                  failure_value=given.value("failure_value"), relative=relative,
                  final_samples=final, scenarios=scenarios)
    samples = given.value("n_samples")
    searches: list[Engine]
    if method == "population":
        if samples < 2:
            raise ValueError(f"n_samples must be at least 2 for method='population', not {samples}: the sample "
                             "size grows by comparing the rankings on two halves of the sample")
        samples = min(samples, bank or samples)  # a bank's whole is the largest sample
        most = _most_samples(given, samples, max(samples, math.ceil(FINAL_TAIL / alpha)), bank)
        budget = _share(budget, given.given("max_evaluations"), total, len(starts), many, most, alpha)
        lam = given.value("population")
        lam = POPULATION_FACTOR * _api.cma_default_lambda(d) if lam is None else lam
        if lam > MOST_POPULATION:
            raise ValueError(f"population ({lam}) must be at most {MOST_POPULATION}, the most candidates a "
                             "generation can draw")
        settings: Any = PopulationSettings(
            **common, n_samples=samples, max_samples=most, population=lam, step=step,
            risk_every=given.value("risk_every"), max_evaluations=budget,
            stagnation=STAGNATION_GENERATIONS + math.ceil(STAGNATION_PER_D * d / lam), ipop=given.value("ipop"))
        searches = [Population(settings, draw, fresh_state(row, settings, seq), i, label)
                    for i, (row, seq, label) in enumerate(zip(starts, streams, labels))]
    else:
        # At least 1 / alpha samples: with fewer the tail is still one
        # sample, the largest, whatever alpha.
        samples = max(LEAST_SAMPLES, math.ceil(1 / alpha)) if samples is None else samples
        samples = min(samples, bank or samples)  # a bank's whole is the largest sample
        most = _most_samples(given, samples, MOST_SAMPLES * samples, bank)
        budget = _share(budget, given.given("max_evaluations"), total, len(starts), many, most, alpha)
        expand, contract = given.value("expand"), given.value("contract")
        decrease = given.value("sufficient_decrease")
        count, supplier = _directions(given.raw("directions"), d)
        settings = Settings(
            **common, step_eta=given.value("step_eta"), n_samples=samples, max_samples=most,
            n_resamples=given.value("n_resamples"), expand=expand, contract=contract, max_step=step * 2.0**10,
            sufficient_decrease=decrease, n_directions=count, reuse_success=given.value("reuse_success"),
            max_evaluations=budget)
        direct = [Search(settings, draw, supplier, _fresh_state(row, step, samples, seq), i, label)
                  for i, (row, seq, label) in enumerate(zip(starts, streams, labels))]
        # Refused before the first evaluation: the largest step a run can
        # reach, and the first step with the final test after it.
        direct[0].resamples(settings.most_candidates())
        searches = list(direct)
    if searches[0].budget_needed() > budget:
        first = searches[0]
        grown = min(math.ceil(samples * growth), most)
        allowed = f"max_evaluations ({budget})" if total is None else (
            f"the share of max_evaluations_total ({total}) that each restart gets ({budget})")
        raise ValueError(f"{allowed} is below one step and the final test after it "
                         f"({first.budget_needed()} evaluations: n_samples = {samples} a step, up to "
                         f"{first.final_samples(grown)} for the final test)")
    return Setup(method, settings, searches, starts, many, streams, sequence, budget, step, deadline, args, given)


def _first_step(given: Given, lower: Float64Array | None, upper: Float64Array | None) -> tuple[float, bool]:
    """The step, or 0.5 and at most a quarter of the narrowest finite box
    width (computed without overflow for the widest boxes); and whether it
    is the box's."""
    if given.given("step"):
        return float(given.value("step")), False
    if lower is None or upper is None:
        return 0.5, False
    with np.errstate(over="ignore"):
        widths = upper - lower
    finite = np.isfinite(widths) & (widths > 0)
    return (0.5, False) if not finite.any() else (min(0.5, 0.25 * float(widths[finite].min())), True)


def _most_samples(given: Given, samples: int, default: int, bank: int | None) -> int:
    """max_samples, at least n_samples, and no more rows than a bank has
    (its default stops there)."""
    most = given.value("max_samples")
    if bank is not None and most is not None and most > bank:
        raise ValueError(f"max_samples ({most}) must be at most the bank's {bank} scenarios")
    most = min(default, bank or default) if most is None else most
    if most < samples:
        raise ValueError(f"max_samples ({most}) must be at least n_samples ({samples})")
    return int(most)


def _directions(directions: Any, d: int) -> tuple[int, Callable[..., Any] | None]:
    """The direct search's directions per step, and the callable that
    supplies them (None: a random basis)."""
    if callable(directions):
        rows = getattr(directions, "count", None)
        if not isinstance(rows, int) or isinstance(rows, bool) or rows < 1:
            raise TypeError("a callable directions must carry its row count as an int attribute `count` >= 1")
        return rows, directions
    if directions is None:
        return min(DIRECTIONS, 2 * d), None
    count = whole_count(directions, "directions")
    if count > 2 * d:
        raise ValueError(f"directions must be at most 2 d = {2 * d} (a basis and its negatives), not {count}")
    return count, None


def _share(budget: int, capped: bool, total: int | None, restarts: int, many: bool, most_samples: int,
           alpha: float, taken_back: int = 0) -> int:
    """Each search's budget: ``max_evaluations``, or its share of
    ``max_evaluations_total`` once the choice among the restarts is paid
    for, and the choices a resumed run took back (no more than
    ``max_evaluations``, if that was given too)."""
    if total is None:
        return budget
    choice = (restarts + 2) * final_sample_count(most_samples, alpha)
    share = total if not many else (total - choice - taken_back) // restarts
    if share < 1:
        earlier = f", and {taken_back} of the choices taken back" if taken_back else ""
        raise ValueError(f"max_evaluations_total ({total}) does not pay for the choice among {restarts} restarts "
                         f"({choice} evaluations{earlier})")
    return min(budget, share) if capped else share


def _streams(sequence: np.random.SeedSequence, r: int) -> list[np.random.SeedSequence]:
    # What sequence.spawn(r) gives a fresh sequence, without counting the
    # children on the caller's own (a second call gets the same streams).
    return [np.random.SeedSequence(sequence.entropy, spawn_key=tuple(sequence.spawn_key) + (i,),
                                   pool_size=sequence.pool_size) for i in range(r)]


def _fresh_state(x0: Float64Array, step: float, n_samples: int, sequence: np.random.SeedSequence) -> SearchState:
    generator = np.random.Generator(np.random.PCG64(sequence))
    return SearchState(x=x0.copy(), x0=x0.copy(), step=step, n_samples=n_samples, last_direction=None, nit=0,
                       nfev=0, generator_state=dict(generator.bit_generator.state), seed=sequence.entropy,
                       spawn_key=tuple(sequence.spawn_key), history=SearchState.fresh_history())
