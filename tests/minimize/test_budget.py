"""The budget: for random settings of both methods, with restarts, IPOP
runs and noisy or smooth objectives, fun is never asked for more than
max_evaluations a search, nfev counts every evaluation, and a budget too
small for a step and its final test is refused before fun runs."""
import numpy as np
import pytest

import kovalin
from problems import Noise, hashed_noise


def direct_cases(count, seed=16):
    generator = np.random.default_rng(seed)
    for case in range(count):
        alpha = float(generator.choice([0.05, 0.1, 0.3, 0.5, 1.0]))
        n_samples = int(generator.integers(1, 60))
        options = dict(
            method="direct", alpha=alpha, n_samples=n_samples,
            max_samples=n_samples * int(generator.integers(1, 20)),
            sample_growth=float(generator.uniform(1.01, 3.0)), rng=case,
            max_evaluations=int(generator.integers(100, 6000)), directions=int(generator.integers(1, 5)),
            reuse_success=bool(generator.integers(2)), step_tolerance=float(generator.choice([1e-6, 1e-2])))
        restarts = int(generator.integers(1, 4))
        objective = "noise" if bool(generator.integers(2)) else "smooth"
        yield pytest.param(options, restarts, objective, id=f"direct-{case}")


def population_cases(count, seed=17):
    generator = np.random.default_rng(seed)
    for case in range(count):
        alpha = float(generator.choice([0.05, 0.1, 0.5, 1.0]))
        n_samples = int(generator.integers(2, 30))
        options = dict(
            method="population", alpha=alpha, n_samples=n_samples,
            max_samples=n_samples * int(generator.integers(1, 20)),
            sample_growth=float(generator.uniform(1.01, 3.0)), rng=case, population=int(generator.integers(2, 12)),
            max_evaluations=int(generator.integers(100, 8000)), risk_every=int(generator.integers(0, 4)),
            # Runs that end on their step, so that IPOP restarts happen.
            **(dict(ipop=3, step_tolerance=0.05) if case % 3 == 0 else {}))
        yield pytest.param(options, int(generator.integers(1, 4)), "hashed and smooth", id=f"population-{case}")


def values(objective, calls, points):
    if objective == "noise":
        return Noise(len(calls))(points)
    if objective == "hashed and smooth":
        return hashed_noise(points) if len(calls) % 2 else np.sin(37 * points).sum(1)
    return np.sin(37 * points).sum(1)


@pytest.mark.parametrize("options, restarts, objective", [*direct_cases(500), *population_cases(150)])
def test_the_budget_is_never_exceeded(options, restarts, objective):
    calls = []

    def counted(points):
        calls.append(len(points))
        return values(objective, calls, points)

    x0 = np.zeros((restarts, 2)) if restarts > 1 else np.zeros(2)
    try:
        result = kovalin.minimize(counted, x0, perturbation=0.1, **options)
    except ValueError as error:
        assert "max_evaluations" in str(error) and not calls
        return
    runs = result.get("restarts", [result])
    assert all(r.nfev <= options["max_evaluations"] for r in runs)
    assert sum(calls) == result.get("nfev_total", result.nfev)  # restarts: their own and the choice among them
