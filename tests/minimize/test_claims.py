"""The run's claim under the null, for both methods: with f pure noise of a
normal or skewed law, x beats x0 at confidence 1 - eta in at most 1.3 eta
of the runs (the exact 95 % binomial upper limit over 5000 runs)."""
import math

import numpy as np
import pytest

import kovalin
from problems import Noise, SkewedNoise


@pytest.mark.parametrize("noise", [Noise(5), SkewedNoise(5, "lognormal(1.5)"), SkewedNoise(5, "pareto(2.5)")],
                         ids=["normal", "lognormal(1.5)", "pareto(2.5)"])
@pytest.mark.parametrize("method, own", [
    # The direct search's steps take 10 samples (their own level does not
    # hold there) and accept any decrease; the population's generations 5.
    ("direct", dict(sufficient_decrease=0.0)), ("population", {})])
def test_under_the_null_the_final_claim_holds_its_level(method, own, noise):
    # The final test takes at least ceil(50 / alpha) samples, whatever the
    # steps took.
    stats = pytest.importorskip("scipy.stats")
    runs, eta, alpha = 5000, 0.05, 0.5
    result = kovalin.minimize(noise, np.zeros((runs, 2)), method=method, perturbation=0.1, alpha=alpha, eta=eta,
                              max_evaluations=800, rng=6, **own)
    finals = [r.nfev - r.history["nfev"][-1] for r in result.restarts]
    assert set(finals) == {2 * math.ceil(50 / alpha)} and min(r.nit for r in result.restarts) >= 3
    claims = sum(r.improvement_lci > 0 for r in result.restarts)
    assert stats.beta.ppf(0.95, claims + 1, runs - claims) <= 1.3 * eta, claims / runs
