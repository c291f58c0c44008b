"""The population search's states in a checkpoint, and read back, each
value checked against what a run with the call's settings and starting
points can produce (the checks every method shares are in checks.py, the
entries are the state's declared fields, fields.py)."""

from __future__ import annotations

import math
from typing import Any, NamedTuple

import numpy as np

from kovalin import _api
from kovalin._checkpoint import fields
from kovalin._checkpoint.checks import (Expected, Invalid, common, evaluations, failures, inside, integer, real,
                                        starting_point)
from kovalin._box import project
from kovalin._population_state import PopulationSettings, PopulationState, choice_cost
from kovalin._samples import final_size
from kovalin._status import BUDGET, CALLBACK, CONDITION, DIVERGED, STAGNATION, SUCCESS, TIME

KEYS = fields.keys(PopulationState)
# B's columns are orthonormal to rounding: far less than this for any d a
# search runs.
ORTHONORMAL = 1e-9
# C against B diag(D)^2 B^T (Frobenius norms, relative to the latter):
# right after a decomposition they differ by the solver's rounding, about
# d * 1e-16; between decompositions (every generation but at d of a few
# hundred) C has moved by fewer than 1 / (10 d (c_1 + c_mu)) updates, each
# at those learning rates, so by less than its own size.
DECOMPOSED, MOVED = 1e-8, 1.0
# A standard normal z of d coordinates is longer than sqrt(d) + 12 with a
# probability below exp(-72); the parents' weighted mean of z is no longer
# than its longest.
NORMAL_MARGIN = 12.0
# p_c is summed in the metric of the C of its time, which moves while the
# path remembers (about 1 / c_c generations): measured in today's, it may be
# this much longer than the cap in its own.
COVARIANCE_DRIFT = 1e4
# The rounding allowed between this check's exp, norm and product and the
# update's own.
RELATIVE = 1e-9
# The search ends once D's axes differ by 1e7 (_population.py): a state may
# hold one update past that, never far past.
MOST_AXES = 1e8


def entries(st: PopulationState) -> fields.Entries:
    return fields.entries(st)


def most_values(s: PopulationSettings) -> tuple[int, int]:
    """The most floats and integers a state of this search holds: every
    generation evaluates each candidate at two perturbations at least, and
    the search restarts ipop times at most."""
    return fields.most_values(PopulationState, {"d": s.d, "nit": s.max_evaluations // (2 * s.population),
                                                "restarts": s.ipop})


def states(numbers: Any, floats: np.ndarray[Any, Any], integers: np.ndarray[Any, Any], settings: PopulationSettings,
           expected: list[Expected]) -> list[PopulationState]:
    return fields.read_states(numbers, floats, integers, settings, expected, _state)


def _state(entry: Any, float_parts: fields.Parts, integer_parts: fields.Parts, s: PopulationSettings,
           want: Expected, index: int) -> PopulationState:
    statuses = (SUCCESS, BUDGET, TIME, CONDITION, STAGNATION, DIVERGED, CALLBACK)
    # Once the choice among the runs is made, the search ends on the stop it was made for.
    shared = common(entry, KEYS, want, index, statuses, statuses)
    d = integer(entry["d"], "d", s.d, s.d)
    # Every generation evaluates each candidate at n_samples >= 2 perturbations.
    nit = integer(entry["nit"], "nit", 0, s.max_evaluations // (2 * s.population))
    nfev = integer(entry["nfev"], "nfev", 0, s.max_evaluations)
    restarts = integer(entry["restarts"], "restarts", 0, s.ipop)
    population = integer(entry["population"], "population", s.population << restarts, s.population << restarts)
    # A restart follows a generation: a restarted search's run starts after one.
    run_start = integer(entry["run_start"], "run_start", 1 if restarts else 0, nit if restarts else 0)
    chosen = None if entry["chosen"] is None else integer(entry["chosen"], "chosen", 0, restarts)
    if chosen is not None and not restarts:
        raise Invalid("a choice among the runs of a search that never restarted")
    if chosen is None and shared.stopping not in (None, CALLBACK):
        raise Invalid(f"stopping = {shared.stopping} before the choice among the runs")
    if chosen is not None and shared.stopping is None:
        raise Invalid("a choice among the runs of a search that is not ending")
    nfail, final_failures = failures(entry, nfev, shared.status is not None or chosen is not None, s)
    n_samples = integer(entry["n_samples"], "n_samples", s.n_samples, s.max_samples)
    sigma = real(entry["sigma"], "sigma", 0.0)
    if not sigma > 0.0:
        raise Invalid("sigma is not positive")
    correlation = None if entry["correlation"] is None else real(entry["correlation"], "correlation", -1.0, 1.0)
    parts = fields.take(PopulationState, float_parts, integer_parts, {"d": d, "nit": nit, "restarts": restarts})
    starting_point(parts["x0"], want, index)
    _distribution(parts, d, s, sigma, nit - run_start, population)
    _step_sizes(parts, d, s, sigma, run_start, population)
    choice = choice_cost(s, restarts)
    # The generations' evaluations, and the choice's once it is made.
    _history(parts, nit, nfev - (choice if chosen is not None else 0), n_samples, shared.status, s)
    _runs(parts["history.population"], parts["history.n_samples"], population, run_start, n_samples, s)
    closing = (choice if chosen is None else 0) + 2 * final_size(s, n_samples)
    if shared.status is None and nfev + closing > s.max_evaluations:
        raise Invalid(f"nfev = {nfev} leaves no room for the choice among the runs and the final test")
    return fields.build(PopulationState, dict(
        x=parts["x"], x0=parts["x0"], mean=parts["mean"], sigma=sigma, C=parts["C"], B=parts["B"], D=parts["D"],
        p_sigma=parts["p_sigma"], p_c=parts["p_c"], n_samples=n_samples, correlation=correlation, nit=nit,
        nfev=nfev, generator_state=shared.generator_state, seed=shared.seed, spawn_key=tuple(want.spawn_key),
        history=fields.history(PopulationState, parts, nit, d), stopping=shared.stopping, status=shared.status,
        final=shared.final, nfail=nfail, final_failures=final_failures, population=population,
        run_start=run_start, ends=[row.copy() for row in parts["ends"]], chosen=chosen))


def _distribution(parts: dict[str, Any], d: int, s: PopulationSettings, sigma: float, generations: int,
                  population: int) -> None:
    """The mean, x its projection, C = B diag(D)^2 B^T's factors, and the
    paths that the update left (the bounds by the constants above)."""
    for name in ("mean", "C", "B", "D", "p_sigma", "p_c"):
        if not np.isfinite(parts[name]).all():
            raise Invalid(f"{name} holds values that are not finite")
    if parts["x"].tobytes() != project(parts["mean"], s.lower, s.upper).tobytes():
        raise Invalid("x is not the mean projected into the bounds")
    if not (inside(parts["history.x"].reshape(-1, d), s) and inside(parts["ends"], s)):
        raise Invalid("a point is not finite or lies outside the bounds")
    C, B, D = parts["C"], parts["B"], parts["D"]
    if (C != C.T).any():
        raise Invalid("C is not symmetric")
    if not (D > 0.0).all() or (np.diff(D) < 0.0).any():
        raise Invalid("D is not positive and ascending")
    if float(D[-1]) > MOST_AXES * float(D[0]):
        raise Invalid("D's axes differ by more than a run reaches")
    if np.abs(B.T @ B - np.eye(d)).max() > ORTHONORMAL:
        raise Invalid("B's columns are not orthonormal")
    if generations == 0:
        fresh = {"mean": parts["x0"], "C": np.eye(d), "B": np.eye(d), "D": np.ones(d), "p_sigma": np.zeros(d),
                 "p_c": np.zeros(d)}
        if sigma != s.step or any(parts[name].tobytes() != v.tobytes() for name, v in fresh.items()):
            raise Invalid("a run that has taken no generation is not at its start")
        return
    strategy = _strategy(d, population)
    mu_eff, c_sigma, c_c, interval = strategy.mu_eff, strategy.c_sigma, strategy.c_c, strategy.interval
    with np.errstate(over="ignore", invalid="ignore"):
        factored = (B * (D * D)) @ B.T
    size = _length(factored)
    if not math.isfinite(size):
        raise Invalid("B diag(D)^2 B^T is not finite")
    decomposed = generations % interval == 0
    if _length(C - factored) > (DECOMPOSED if decomposed else MOVED) * size:
        raise Invalid("C is not B diag(D)^2 B^T as its last decomposition left it")
    if not (decomposed or _positive_definite(C)):
        raise Invalid("C is not positive definite")
    longest = math.sqrt(d) + NORMAL_MARGIN
    if _length(parts["p_sigma"]) > _path_cap(c_sigma, mu_eff) * longest:
        raise Invalid("p_sigma is longer than the update can make it")
    with np.errstate(over="ignore"):
        whitened = (B.T @ parts["p_c"]) / D
    if not _length(whitened) <= _path_cap(c_c, mu_eff) * longest * COVARIANCE_DRIFT:
        raise Invalid("p_c is longer than the update can make it")


def _step_sizes(parts: dict[str, Any], d: int, s: PopulationSettings, sigma: float, run_start: int,
                population: int) -> None:
    """Each run's step sizes: the first the call's step, each next at least
    exp(-c_sigma / d_sigma) times the last (the update multiplies sigma by
    exp(c_sigma / d_sigma (||p_sigma|| / chi_n - 1))), and sigma the last
    generation's update of the last, with the state's p_sigma."""
    sigmas, populations = parts["history.sigma"], parts["history.population"]
    starts = [0, *(np.flatnonzero(np.diff(populations)) + 1).tolist()] if sigmas.size else []
    for a, b in zip(starts, [*starts[1:], sigmas.size]):
        run = _strategy(d, int(populations[a]))
        if sigmas[a] != s.step or (sigmas[a + 1:b] < math.exp(-run.c_sigma / run.d_sigma) * (1.0 - RELATIVE)
                                   * sigmas[a:b - 1]).any():
            raise Invalid("a run's step sizes do not follow from its first")
    if sigmas.size == run_start:
        return  # the run's start, checked with its distribution
    last = _strategy(d, population)
    # Compared as logarithms: the factor itself may be past the largest float.
    exponent = (last.c_sigma / last.d_sigma) * (_length(parts["p_sigma"]) / last.chi_n - 1.0)
    if not abs(math.log(sigma) - math.log(float(sigmas[-1])) - exponent) <= RELATIVE * (1.0 + abs(exponent)):
        raise Invalid("sigma is not what the last generation's update made of its step size and p_sigma")


class _Strategy(NamedTuple):
    """The tutorial's parameters for a d and population, by name."""

    weights: np.ndarray[Any, Any]
    mu: int
    mu_eff: float
    c_sigma: float
    d_sigma: float
    c_c: float
    c_1: float
    c_mu: float
    chi_n: float
    interval: int


def _strategy(d: int, population: int) -> _Strategy:
    return _Strategy(*_api.cma_parameters(d, population))


def _length(a: np.ndarray[Any, Any]) -> float:
    """The Euclidean (Frobenius) length, without overflow on the way."""
    return math.hypot(*a.ravel().tolist())


def _path_cap(rate: float, mu_eff: float) -> float:
    """The longest a path can grow per unit of the parents' weighted mean
    of z: each generation adds sqrt(c (2 - c) mu_eff) times it and keeps
    1 - c of the path, a geometric sum from zero."""
    return math.sqrt(rate * (2.0 - rate) * mu_eff) / rate


def _positive_definite(C: np.ndarray[Any, Any]) -> bool:
    try:
        np.linalg.cholesky(C)
    except np.linalg.LinAlgError:
        return False
    return True


def _history(parts: dict[str, np.ndarray[Any, Any]], nit: int, nfev: int, n_samples: int, status: int | None,
             s: PopulationSettings) -> None:
    counts, spent = parts["history.n_samples"], parts["history.nfev"]
    if ((counts < s.n_samples) | (counts > s.max_samples)).any():
        raise Invalid("a generation's sample count is outside n_samples to max_samples")
    evaluations(spent, nit, nfev, n_samples, status, s, "generation")
    sigmas, best = parts["history.sigma"], parts["history.best"]
    if not (np.isfinite(sigmas).all() and (sigmas > 0).all() and np.isfinite(best).all()):
        raise Invalid("a generation's sigma or best score is not finite")
    risks, correlations = parts["history.cvar"], parts["history.correlation"]
    if np.isinf(risks).any():
        raise Invalid("a generation's risk is infinite")
    for name in ("history.cvar_low", "history.cvar_high"):
        if np.isinf(parts[name]).any() or (np.isnan(parts[name]) != np.isnan(risks)).any():
            raise Invalid(f"{name} does not match the generations' risks")
    known = correlations[~np.isnan(correlations)]
    if ((known < -1.0) | (known > 1.0)).any():
        raise Invalid("a generation's correlation is outside [-1, 1]")


def _runs(populations: np.ndarray[Any, Any], counts: np.ndarray[Any, Any], population: int, run_start: int,
          n_samples: int, s: PopulationSettings) -> None:
    """The runs' generations: the first run's population this call's, each
    next run's twice the last's, the current run's from run_start on (its
    predecessor's before), and within a run the sample counts growing, up
    to the state's in the current one."""
    runs = np.flatnonzero(np.diff(populations)) + 1
    if populations.size and (populations[0] != s.population or (populations[runs] != 2 * populations[runs - 1]).any()):
        raise Invalid("the runs' populations do not double from the first")
    if (populations[run_start:] != population).any() or (run_start and populations[run_start - 1] != population // 2):
        raise Invalid("the generations' populations do not match the runs")
    for a, b in zip([0, *runs.tolist()], [*runs.tolist(), populations.size]):
        if (np.diff(counts[a:b]) < 0).any():
            raise Invalid("a run's sample counts do not grow")
    if (counts[run_start:] > n_samples).any():
        raise Invalid("the current run's sample counts exceed the state's")


__all__ = ["entries", "states"]
