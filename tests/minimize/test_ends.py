"""How a search ends, for both methods: each stopping rule, its status,
success and message."""
import numpy as np
import pytest

import kovalin


def sphere(x):
    return np.sum((x - 1.0) ** 2, axis=1)


def valley(x):
    # Flat in one direction: the covariance's axes part until their ratio
    # passes 1e7.
    return 1e12 * x[:, 0] ** 2


def fits_no_further_step(result):
    # The next step (K + 1 points a sample) and the final test (2 a sample)
    # would not have fitted.
    k = 4 + (result.history["accepted"] >= 0).any()
    return result.nit >= 1 and result.nfev <= 1500 < result.nfev + (k + 1 + 2) * result.n_samples


NOISE = dict(perturbation=0.1, rng=4)
EXACT = dict(perturbation=0.0, max_evaluations=10**6)


@pytest.mark.parametrize("method, fun, x0, options, status, holds", [
    ("direct", sphere, np.zeros(2), dict(EXACT, rng=4, step_tolerance=0.2), 0, lambda r: r.step < 0.2),
    ("population", sphere, np.zeros(2), dict(EXACT, rng=1, step_tolerance=1e-3), 0,
     lambda r: r.nfev < 10**5 and np.abs(r.x - 1.0).max() < 1e-2),
    ("direct", sphere, np.zeros(2), dict(NOISE, max_evaluations=1500, n_samples=100, alpha=0.5), 1,
     fits_no_further_step),
    ("direct", sphere, np.zeros(2), dict(NOISE, max_time=1e-9), 2, lambda r: r.nit == 0),
    ("population", sphere, np.zeros(2), dict(NOISE, rng=1, max_time=1e-9), 2, lambda r: r.nit == 0),
    ("population", valley, np.ones(2), dict(EXACT, rng=1, step_tolerance=1e-300), 3,
     lambda r: "condition number" in r.message),
], ids=["direct-tolerance", "population-tolerance", "direct-budget", "direct-time", "population-time",
        "population-condition"])
def test_the_stopping_rules_and_what_they_say(method, fun, x0, options, status, holds):
    result = kovalin.minimize(fun, x0, method=method, **options)
    assert result.status == status and result.success == (status in (0, 3, 4)) and holds(result)
    if status == 2:
        assert result.message == "max_time has passed."
