"""Scenarios: fun evaluated under a draw of the user's or a bank of rows,
every candidate of a step meeting the same ones, from the search's own
streams."""
import numpy as np
import pytest

import kovalin
from problems import METHODS

BANK = np.random.default_rng(0).lognormal(0.0, 0.5, size=(400, 3))
CALLS = []


def loss(points, scenarios):
    # A newsvendor's: over-ordering costs 1 a unit, under-ordering 3.
    CALLS.append((points.copy(), scenarios.copy()))
    return np.sum(np.maximum(points - scenarios, 0.0) + 3.0 * np.maximum(scenarios - points, 0.0), axis=1)


def drawn(generator, n):
    return generator.lognormal(0.0, 0.5, size=(n, 3))


def search(method, **options):
    del CALLS[:]
    return kovalin.minimize(loss, np.ones(3), **{"rng": 2, "max_evaluations": 6000, "bounds": [(0, 5)] * 3,
                                                  **METHODS[method], **options})


@pytest.mark.parametrize("scenarios", [BANK, drawn], ids=["a bank", "a draw"])
def test_every_point_of_a_step_meets_the_same_scenarios(method, scenarios):
    result = search(method, scenarios=scenarios)
    assert result.nfev == sum(len(points) for points, _ in CALLS)
    for points, rows in CALLS:
        # Sample-major, as the points: every centre of a call at each
        # scenario (consecutive rows of one sample are distinct scenarios).
        centres = int(np.flatnonzero((rows != rows[0]).any(axis=1))[0]) if len(points) > 1 else 1
        blocks = rows.reshape(-1, centres, 3)
        assert (blocks == blocks[:, :1]).all()
        assert np.array_equal(points.reshape(-1, centres, 3), np.broadcast_to(points[:centres], blocks.shape))
        if scenarios is BANK:  # distinct rows of the bank
            sample = blocks[:, 0]
            assert len({tuple(r) for r in sample}) == len(sample)
            assert all(row in {tuple(b) for b in BANK} for row in map(tuple, sample[:5]))


def test_the_same_bits_on_threads_and_in_batches(method):
    alone = search(method, scenarios=BANK)
    threads = search(method, scenarios=BANK, workers=3, batch_size=50)
    assert alone.x.tobytes() == threads.x.tobytes() and alone.nfev == threads.nfev
    assert np.array(alone.fun_limits).tobytes() == np.array(threads.fun_limits).tobytes()


def test_perturbations_and_scenarios_together_and_sample_seeds(method):
    seen = []
    del CALLS[:]

    def seeded(points, scenarios, sample_seeds):
        seen.append(sample_seeds)
        return loss(points, scenarios) + (sample_seeds % 7).astype(float) * 1e-3

    result = kovalin.minimize(seeded, np.ones(3), perturbation=0.05, scenarios=drawn, sample_seeds=True, rng=2,
                              max_evaluations=4000, **METHODS[method])
    assert result.nfev == sum(map(len, seen))
    points, rows = CALLS[0]
    assert len({tuple(p) for p in points}) == len(points)  # perturbed: every probe its own


def test_a_bank_bounds_the_samples_and_a_whole_bank_is_said_to_be_exact():
    small = BANK[:120]
    result = search("population", scenarios=small, max_evaluations=20_000)
    assert max(result.history["n_samples"]) <= 120 and result.n_samples <= 120
    # The final test took the whole bank (its default, 500 at alpha = 0.1, stops at 120).
    assert result.nfev - int(result.history["nfev"][-1]) == 2 * 120
    assert "took all 120 scenarios of the bank" in result.message
    for name in ("max_samples", "final_samples"):
        with pytest.raises(ValueError, match=f"{name} \\(121\\) must be at most the bank's 120 scenarios"):
            search("population", scenarios=small, **{name: 121})


@pytest.mark.parametrize("scenarios, error, message", [
    (None, TypeError, "needs perturbation=.*scenarios="),
    (np.zeros((1, 3)), ValueError, "M >= 2 rows"),
    (np.zeros(5), ValueError, "shape \\(5,\\)"),
    (np.array([[1.0, np.nan], [0.0, 0.0]]), ValueError, "scenarios holds nan at index \\(0, 1\\)"),
    (np.array([["a"], ["b"]]), TypeError, "scenarios must hold real numbers"),
    (lambda g, n: np.zeros((n + 1, 3)), ValueError, "scenarios must return an \\(\\d+, k\\) array"),
    (lambda g, n: np.full((n, 3), np.inf), ValueError, "scenarios returned values that are not finite"),
])
def test_bad_scenarios_are_a_clear_error(scenarios, error, message):
    with pytest.raises(error, match=message):
        search("population", scenarios=scenarios)


def test_the_caller_may_change_the_bank_after_the_call_starts():
    bank = BANK.copy()
    first = search("population", scenarios=bank, callback=lambda r: bank.fill(np.nan))
    again = search("population", scenarios=BANK)
    assert first.x.tobytes() == again.x.tobytes()


def test_a_checkpoint_covers_the_scenarios(tmp_path):
    path = tmp_path / "search.npz"
    whole = search("population", scenarios=BANK, checkpoint=path)
    assert search("population", scenarios=BANK.copy(), checkpoint=path).resumed
    other = BANK.copy()
    other[7, 1] += 1.0
    with pytest.raises(ValueError, match="different search: its scenarios differ"):
        search("population", scenarios=other, checkpoint=path)
    assert whole.status in (0, 1, 3, 4)


def test_the_risk_of_a_point_on_the_whole_bank_is_the_banks_own():
    x = np.array([1.2, 1.0, 0.9])
    result = kovalin.risk(loss, x, scenarios=BANK, n_samples=len(BANK), rng=1)
    exact = -kovalin.cvar(-loss(np.tile(x, (len(BANK), 1)), BANK), 0.1)
    assert result.fun == pytest.approx(exact, rel=1e-14)
    with pytest.raises(ValueError, match="n_samples \\(401\\) must be at most the bank's 400 scenarios"):
        kovalin.risk(loss, x, scenarios=BANK, n_samples=401)


STOP = {"at": None, "made": 0}


def stopping(points, scenarios):
    STOP["made"] += 1
    if STOP["made"] == STOP["at"]:
        raise KeyboardInterrupt
    return loss(points, scenarios)


@pytest.mark.parametrize("scenarios", [BANK, drawn], ids=["a bank", "a draw"])
def test_an_interrupted_search_resumes_to_the_same_bits(tmp_path, method, scenarios):
    path = tmp_path / "search.npz"
    options = dict(scenarios=scenarios, rng=4, max_evaluations=5000, bounds=[(0, 5)] * 3, checkpoint_interval=0,
                   **METHODS[method])
    STOP.update(at=5, made=0)
    with pytest.raises(KeyboardInterrupt):
        kovalin.minimize(stopping, np.ones(3), checkpoint=path, **options)
    STOP.update(at=None)
    resumed = kovalin.minimize(stopping, np.ones(3), checkpoint=path, **options)
    whole = kovalin.minimize(stopping, np.ones(3), **options)
    assert resumed.resumed and resumed.x.tobytes() == whole.x.tobytes() and resumed.nfev == whole.nfev
    assert np.array(resumed.fun_limits).tobytes() == np.array(whole.fun_limits).tobytes()
