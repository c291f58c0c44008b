"""kovalin.risk: the risk of given points on one common sample, with limits,
and the paired differences against the first."""
import math

import numpy as np
import pytest

import kovalin


def same_floats(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and a.tobytes() == b.tobytes()

SEEN = []


def recorded(points):
    SEEN.append(points.copy())
    return np.sum(points ** 2, axis=1) + points[:, 0]


def upper_cvar(values, alpha):
    return -kovalin.cvar(-values, alpha)


def test_one_point_is_the_cvar_of_fun_at_its_sample():
    del SEEN[:]
    result = kovalin.risk(recorded, [0.5, -0.25], perturbation=[0.1, 0.2], n_samples=2000, rng=3)
    (points,) = SEEN
    assert points.shape == (2000, 2) and result.nfev == 2000 and result.differences is None
    assert same_floats(result.fun, upper_cvar(recorded(points), 0.1))
    low, high = result.fun_limits
    assert low < result.fun < high
    # The same rng, the same bits; another rng, another sample.
    again = kovalin.risk(recorded, [0.5, -0.25], perturbation=[0.1, 0.2], n_samples=2000, rng=3)
    assert same_floats(np.array([again.fun, *again.fun_limits]), np.array([result.fun, low, high]))
    other = kovalin.risk(recorded, [0.5, -0.25], perturbation=[0.1, 0.2], n_samples=2000, rng=4)
    assert other.fun != result.fun


def test_many_points_share_one_sample_and_differ_from_the_first():
    del SEEN[:]
    x = np.array([[0.0, 0.0], [0.3, 0.0], [0.0, 0.0]])
    before = x.copy()
    result = kovalin.risk(recorded, x, perturbation=0.1, n_samples=3000, rng=5)
    (points,) = SEEN
    xi = points.reshape(3000, 3, 2) - x[None]  # sample-major: row i * p + j is x[j] plus perturbation i
    assert np.array_equal(xi[:, 0], xi[:, 2]) and np.allclose(xi[:, 0], xi[:, 1], rtol=0, atol=1e-15)
    values = recorded(points).reshape(3000, 3)
    assert same_floats(result.fun, np.array([upper_cvar(values[:, j], 0.1) for j in range(3)]))
    assert same_floats(result.differences, result.fun - result.fun[0])
    assert result.fun_limits.shape == result.difference_limits.shape == (3, 2)
    # The same point twice: no difference at all; a worse one: seen as worse.
    assert tuple(result.difference_limits[2]) == (0.0, 0.0) and result.difference_limits[1, 0] > 0
    assert np.array_equal(x, before) and not result.fun.flags.writeable
    threads = kovalin.risk(recorded, x, perturbation=0.1, n_samples=3000, rng=5, workers=2, batch_size=1000)
    assert same_floats(threads.fun_limits, result.fun_limits)
    assert same_floats(threads.difference_limits, result.difference_limits)


def test_no_perturbation_evaluates_the_points_themselves_with_their_seeds():
    calls = []

    def own_randomness(points, sample_seeds):
        calls.append((points.copy(), sample_seeds.copy()))
        return (sample_seeds % 1000).astype(float) / 1000.0 + points[:, 0]

    result = kovalin.risk(own_randomness, [[1.0], [2.0]], n_samples=500, rng=1, sample_seeds=True)
    (points, seeds), = calls
    assert np.array_equal(points.reshape(500, 2), np.tile([1.0, 2.0], (500, 1)))
    assert np.array_equal(seeds[0::2], seeds[1::2])  # both points share each sample's seed
    assert result.differences[1] == pytest.approx(1.0, abs=1e-12)


def test_the_limits_hold_their_level_on_normal_noise():
    # f(x + xi) = xi, standard normal: the upper CVaR at alpha = 0.1 is
    # phi(z_0.9) / 0.1. Above the upper limit, or below the lower, in about
    # eta / 2 = 2.5 % of the runs each: at most 12 of 200 (the 0.99 quantile
    # of Binomial(200, 0.025)).
    z = 1.2815515655446004
    truth = math.exp(-z * z / 2) / math.sqrt(2 * math.pi) / 0.1
    above = below = 0
    for seed in range(200):
        r = kovalin.risk(lambda p: p[:, 0], [0.0], perturbation=1.0, n_samples=2000, rng=seed)
        above += truth > r.fun_limits[1]
        below += truth < r.fun_limits[0]
    assert above <= 12 and below <= 12, (above, below)


@pytest.mark.parametrize("call, error, message", [
    (dict(x=np.zeros((2, 2, 2))), ValueError, "must be a non-empty"),
    (dict(x=[np.nan, 0.0]), ValueError, "finite"),
    (dict(n_samples=1), ValueError, "n_samples must be at least 2"),
    (dict(n_samples=2.5), TypeError, "n_samples"),
    (dict(alpha=0.0), ValueError, "alpha"),
    (dict(eta=1.0), ValueError, "eta"),
    (dict(perturbation=[0.1, 0.2, 0.3]), TypeError, "perturbation"),
    (dict(fun=lambda p: np.full(len(p), np.nan)), ValueError, r"fun returned nan at point 0 of the risk's sample"),
    (dict(fun=lambda p: np.zeros(len(p) - 1)), ValueError, "one value per point"),
])
def test_bad_input_is_a_clear_error(call, error, message):
    options = dict(x=[0.0, 0.0], fun=recorded, perturbation=0.1, n_samples=100, rng=1)
    options.update(call)
    with pytest.raises(error, match=message):
        kovalin.risk(options.pop("fun"), options.pop("x"), **options)


def test_a_failure_value_counts_failed_evaluations():
    result = kovalin.risk(lambda p: np.where(p[:, 0] > 0, np.nan, 0.0), [0.0], perturbation=1.0, n_samples=1000,
                          rng=1, failure_value=7.0)
    assert result.fun == 7.0
