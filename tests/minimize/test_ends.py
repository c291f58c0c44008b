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


def failing(x):
    return np.full(len(x), np.nan)


def failing_far_out(x):
    # The final test's points alone: the start's neighbourhood fails, the rest not.
    return np.where(np.abs(x).max(axis=1) > 5.0, sphere(x), np.nan)


def linear(x):
    return x.sum(axis=1)


@pytest.mark.parametrize("fun, options, status, message", [
    (failing, dict(failure_value=1e3), 6, "Every evaluation of fun failed"),
    (failing_far_out, dict(failure_value=1e3), 6, "Every evaluation of fun failed"),
    # The direct search's step is capped at 2**10 times its first: its budget
    # ends it long before it could diverge.
    (linear, {}, {"population": 5, "direct": 1}, {"population": "The search diverged", "direct": "The next"}),
    (linear, dict(bounds=[(-1e200, 1e200)] * 3), None, None),  # a finite box: no divergence
    (linear, dict(bounds=[(-1.7e308, 1.7e308)] * 3), None, None),  # widths beyond float64
])
def test_a_run_that_learned_nothing_or_ran_away_is_no_success(method, fun, options, status, message):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no overflow on the way, not even in the box's widths
        result = kovalin.minimize(fun, np.zeros(3), method=method, perturbation=0.1, rng=1,
                                  max_evaluations=20_000, **options)
    if status is None:
        assert result.status != 5
        return
    if isinstance(status, dict):
        status, message = status[method], message[method]
    assert (result.status, result.success) == (status, False) and result.message.startswith(message)
    if status == 6:
        assert 0 < result.nfail <= result.nfev and result.nfail_share == result.nfail / result.nfev


@pytest.mark.parametrize("width", [1e-200, 1e-300])
def test_a_box_too_narrow_for_sigma_squared_still_gives_a_result(method, width):
    # The repair penalty divides by sigma squared, which underflows here.
    result = kovalin.minimize(sphere, np.zeros(3), method=method, perturbation=0.1, bounds=[(0.0, width)] * 3,
                              max_evaluations=5000, rng=1)
    assert ((0.0 <= result.x) & (result.x <= width)).all() and result.nfev <= 5000
