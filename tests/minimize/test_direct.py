"""kovalin.minimize(method="direct"): the acceptance rule's error rate under
the null, the box, the stopping rules, the errors, progress, and the same
bits on any number of threads."""
import math
import sys

import numpy as np
import pytest

import kovalin
from problems import Noise
from support import run_python, same_floats


def minimize(fun, x0, **options):
    """The direct search, whose own rules this file tests."""
    return kovalin.minimize(fun, x0, **{"method": "direct", **options})


# A tail of 50 at a small cost: the rule's level holds from there on.
SMALL = dict(n_samples=100, alpha=0.5)


def sphere(x):
    return np.sum((x - 1.0) ** 2, axis=1)


def test_under_the_null_steps_accept_at_most_step_eta_of_the_time():
    # K candidates each tested at step_eta / K, with a tail of 50: some
    # candidate is accepted in at most step_eta of the steps (simulated
    # without the split: about 1 - (1 - step_eta)**K). 300 steps, binomial
    # error three standard deviations.
    steps, eta = 300, 0.05

    def stop(intermediate):
        if intermediate.nit == steps:
            raise StopIteration

    result = minimize(Noise(0), np.zeros(2), perturbation=0.1, step_eta=eta, n_samples=500, max_samples=500,
                              sufficient_decrease=0.0, step_tolerance=1e-300, max_evaluations=10**7,
                              callback=stop, rng=1)
    assert result.status == 99 and result.nit == steps
    rate = np.mean(result.history["accepted"] >= 0)
    assert rate <= eta + 3 * math.sqrt(eta * (1 - eta) / steps), rate


def test_a_noisy_sphere_is_descended_and_the_run_says_so():
    result = minimize(sphere, np.zeros(3), perturbation=0.1, rng=2, max_evaluations=60_000)
    assert np.linalg.norm(result.x - 1.0) < 0.3 < np.linalg.norm(np.zeros(3) - 1.0)
    assert result.improvement_lci > 0 and result.fun_limits[0] <= result.fun <= result.fun_limits[1]
    assert result.nfev <= 60_000 and result.status == 0 and result.success  # the step fell below a tenth of 0.1
    history = result.history
    assert len(history["x"]) == result.nit and history["x"].shape == (result.nit, 3)
    assert np.all(np.diff(history["nfev"]) > 0) and history["nfev"][-1] <= result.nfev
    assert "improvement_lci" in repr(result) and result["x"] is result.x


def recorded(**options):
    seen = []

    def recording(points):
        seen.append(points.copy())
        return sphere(points)

    result = minimize(recording, np.array([0.25, 0.39]), perturbation=0.3, rng=3, max_evaluations=20_000,
                              **options)
    return result, np.concatenate(seen)


LOW, HIGH = np.array([-0.5, 0.2]), np.array([0.3, 0.4])


@pytest.mark.parametrize("boundary", [None, "clip", "reflect"])
def test_the_design_stays_in_the_box_and_the_probes_are_as_drawn_unless_asked(boundary):
    result, points = recorded(bounds=list(zip(LOW, HIGH)), boundary=boundary)
    inside = (points >= LOW) & (points <= HIGH)
    # The incumbent and every candidate (the steps' centres) stay inside;
    # by default the perturbed probes x + xi are what they are.
    assert ((result.history["x"] >= LOW) & (result.history["x"] <= HIGH)).all()
    assert ((result.x >= LOW) & (result.x <= HIGH)).all()
    assert inside.all() if boundary is not None else not inside.all()


def test_interior_points_keep_their_bits_whatever_the_bounds_say():
    # No face within reach: the same bits as without bounds, for every way
    # of saying "unbounded" or "far away" that scipy.optimize takes.
    scipy_optimize = pytest.importorskip("scipy.optimize")
    options = dict(perturbation=0.1, rng=12, max_evaluations=6000, **SMALL)
    plain = minimize(sphere, np.zeros(2), **options)
    for bounds in [scipy_optimize.Bounds(-np.inf, np.inf), scipy_optimize.Bounds([-1e16, -np.inf], [1e16, 10.0]),
                   [(None, None), (-1e15, None)], [(-1e16, 1e16)] * 2]:
        bounded = minimize(sphere, np.zeros(2), bounds=bounds, **options)
        assert same_floats(bounded.x, plain.x) and same_floats(bounded.history["cvar"], plain.history["cvar"])
        assert bounded.nit == plain.nit and np.abs(bounded.x - 1.0).max() < 0.3


def test_a_fixed_coordinate_never_moves():
    result = minimize(sphere, np.array([0.0, 0.25, 0.0]), perturbation=0.05, bounds=[(-2, 2), (0.25, 0.25),
                              (-2, 2)], rng=13, max_evaluations=8000, **SMALL)
    assert (result.history["x"][:, 1] == 0.25).all() and result.x[1] == 0.25
    assert np.abs(result.x[[0, 2]] - 1.0).max() < 0.3


SIGMA, FACE_ALPHA = 0.25, 0.1


def thin_member(points):
    """A design variable whose realised value below 1 (a member thinner
    than allowed) costs five times its shortfall: the risk rises sharply
    at the face of the box [1, 40], and the risk-averse optimum keeps a
    distance from it."""
    y = points[:, 0]
    return y + 5.0 * np.maximum(0.0, 1.0 - y)


def true_risk(x, n, seed=0):
    xi = SIGMA * np.random.default_rng(seed).standard_normal(n)
    tail = math.ceil(FACE_ALPHA * n)
    return np.array([np.partition(values, n - tail)[n - tail:].mean()
                     for values in (thin_member((p + xi)[:, None]) for p in np.atleast_1d(x))])


def test_near_a_face_the_search_finds_the_risk_of_the_model_as_written():
    grid = np.linspace(1.0, 2.0, 201)
    optimum = grid[np.argmin(true_risk(grid, 10**6))]
    assert 1.2 < optimum < 1.5  # a distance from the face, where the tolerances reach it
    result = minimize(thin_member, np.array([5.0]), perturbation=SIGMA, alpha=FACE_ALPHA,
                              bounds=[(1.0, 40.0)], rng=14, max_evaluations=50_000)
    assert abs(result.x[0] - optimum) <= SIGMA / 2
    # Reflected probes see a safe face: the search drifts onto it.
    reflected = minimize(thin_member, np.array([5.0]), perturbation=SIGMA, alpha=FACE_ALPHA,
                                 bounds=[(1.0, 40.0)], boundary="reflect", rng=14, max_evaluations=50_000)
    assert reflected.x[0] - 1.0 < (optimum - 1.0) / 2


def test_near_a_face_the_reported_upper_limit_holds_its_level():
    runs, eta = 200, 0.05
    result = minimize(thin_member, np.full((runs, 1), 5.0), perturbation=SIGMA, alpha=FACE_ALPHA,
                              eta=eta, bounds=[(1.0, 40.0)], rng=15, max_evaluations=20_000)
    truth = true_risk([r.x[0] for r in result.restarts], 2 * 10**5)
    rate = np.mean(truth > np.array([r.fun_limits[1] for r in result.restarts]))
    assert rate <= eta + 3 * math.sqrt(eta * (1 - eta) / runs), rate


def test_the_callback_sees_every_step():
    seen = []
    minimize(sphere, np.zeros(2), perturbation=0.1, rng=5, max_evaluations=5000,
                     callback=lambda r: seen.append((r.nit, r.nfev, r.step, r.fun)), **SMALL)
    assert [s[0] for s in seen] == list(range(1, len(seen) + 1)) and len(seen) > 3


def test_progress_without_tqdm_is_one_line_a_step(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    closed = []
    monkeypatch.setattr(kovalin._progress.PlainProgress, "close", lambda bar: closed.append(bar.n))
    result = minimize(sphere, np.zeros(2), perturbation=0.1, rng=6, max_evaluations=3000, progress=True,
                              **SMALL)
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == result.nit and all("/3000 evaluations, CVaR" in line and "step" in line
                                              for line in lines)
    assert closed == [result.nfev]  # the final test counted too


def test_a_single_extra_argument_need_not_be_a_tuple():
    plain = minimize(lambda x, c: sphere(x) * c, np.zeros(2), perturbation=0.1, rng=6, args=(2.0,),
                             max_evaluations=3000, **SMALL)
    bare = minimize(lambda x, c: sphere(x) * c, np.zeros(2), perturbation=0.1, rng=6, args=2.0,
                            max_evaluations=3000, **SMALL)
    assert same_floats(plain.x, bare.x)


def test_the_same_bits_on_one_thread_and_on_all():
    code = """
    import numpy as np, kovalin
    r = kovalin.minimize(lambda x: np.sum(x ** 4 - 3 * x ** 2, axis=1), np.zeros(4), perturbation=[0.1, 0.2, 0.1, 0.3],
                         alpha=0.2, rng=7, max_evaluations=40_000, method="direct")
    print(r.x.tobytes().hex(), np.asarray(r.history["cvar"]).tobytes().hex(), r.fun.hex(), r.nfev)
    """
    one = run_python(code, KOVALIN_NUM_THREADS="1").stdout
    assert one == run_python(code).stdout and one == run_python(code, KOVALIN_NUM_THREADS="3").stdout


def test_sample_seeds_give_a_stochastic_objective_common_random_numbers():
    calls = []

    def stochastic(points, sample_seeds):
        calls.append(sample_seeds)
        shocks = np.array([np.random.default_rng(int(s)).standard_normal() for s in sample_seeds])
        return sphere(points) + shocks

    result = minimize(stochastic, np.zeros(2), perturbation=0.05, sample_seeds=True, rng=8,
                              max_evaluations=3000, **SMALL)
    first = calls[0].reshape(100, -1)  # sample-major: one seed for all points of a sample
    assert (first == first[:, :1]).all() and len(np.unique(first[:, 0])) == 100
    assert result.nfev <= 3000


def rejected(call, error, message):
    x0 = np.zeros(2)
    before = x0.copy()
    with pytest.raises(error, match=message):
        call(x0)
    assert np.array_equal(x0, before)


@pytest.mark.parametrize("kwargs, fun, error, message", [
    ({}, lambda x: float(np.sum(x)), TypeError, "fun must be vectorised"),
    ({}, lambda x: np.ones((len(x), 2)), ValueError, r"one value per point: shape \(\d+,\)"),
    ({}, lambda x: np.where(np.arange(len(x)) == 3, np.nan, 1.0), ValueError, "nan at point 3 of step 0"),
    ({}, lambda x: np.array(["a"] * len(x)), TypeError, "real numbers"),
    ({"perturbation": -0.1}, sphere, ValueError, "not negative"),
    ({"perturbation": [0.1, 0.1, 0.1]}, sphere, TypeError, "perturbation must be"),
    ({"perturbation": lambda g, n: g.standard_normal((n, 3))}, sphere, ValueError, r"\(\d+, 2\) array"),
    ({"alpha": 0.0}, sphere, ValueError, "alpha must be in"),
    ({"eta": 1.0}, sphere, ValueError, "eta must be below 1"),
    ({"step_eta": 1.0}, sphere, ValueError, "step_eta must be below 1"),
    ({"directions": 5}, sphere, ValueError, "directions must be at most 2 d = 4"),
    ({"n_samples": 0}, sphere, ValueError, "n_samples must be at least 1"),
    ({"max_samples": 500, "n_samples": 600}, sphere, ValueError, "max_samples"),
    # Refused before the first step, at the most candidates a step can have (4 and the last success).
    ({"n_resamples": 51}, sphere, ValueError, "n_resamples must be at least 64 for 5 candidates at step_eta = 0.8"),
    ({"max_evaluations": 100}, sphere, ValueError, "max_evaluations"),
    ({"bounds": [(0, 1)]}, sphere, ValueError, "one \\(low, high\\) pair per coordinate"),
    ({"bounds": [(1, 0), (0, 1)]}, sphere, ValueError, "low <= high"),
    ({"bounds": [(np.nan, 1), (0, 1)]}, sphere, ValueError, "low <= high"),
    ({"bounds": [(1, 1), (2, 2)]}, sphere, ValueError, "fix every coordinate"),
    ({"boundary": "wrap"}, sphere, ValueError, "boundary must be"),
    ({"bounds": [(0.5, 1), (0, 1)]}, sphere, ValueError, "x0 must lie inside bounds"),
    ({"contract": 1.5}, sphere, ValueError, "contract must be in"),
    ({"step": -1}, sphere, ValueError, "step must be positive"),
    ({"directions": lambda g, x, s: np.eye(2)}, sphere, TypeError, "count"),
    ({"sample_growth": 1.0}, sphere, ValueError, "sample_growth must be above 1"),
    ({}, lambda x: None, TypeError, "not NoneType"),
    ({}, lambda x: (v for v in x), TypeError, "not generator"),
    ({}, lambda x: np.full(len(x), 1e308), ValueError, "fun's values are too large"),
    ({}, lambda x: np.ma.masked_array(sphere(x), mask=np.zeros(len(x), bool)), TypeError, "masked array"),
    ({"perturbation": lambda g, n: g.standard_normal((n, 2)) + 0j}, sphere, TypeError, "real numbers, not complex"),
    ({"bounds": [(0, 1e-6), (0, 1)], "step_tolerance": 1e-6}, sphere, ValueError, "below step_tolerance"),
    ({"checkpoint": "/nonexistent-directory/search.npz"}, sphere, ValueError, "does not exist"),
    ({"rng": "seed"}, sphere, TypeError, "rng must be"),
    ({"progress": "yes"}, sphere, TypeError, "progress must be a bool"),
])
def test_bad_arguments_are_clear_errors(kwargs, fun, error, message):
    options = dict(perturbation=0.1, rng=1, max_evaluations=20_000)
    options.update(kwargs)
    rejected(lambda x0: minimize(fun, x0, **options), error, message)


@pytest.mark.parametrize("x0, message", [(np.zeros(0), "x0 must be a non-empty"),
                                         ([[0.0, 1.0], [2.0]], "x0 must be a non-empty .* not a ragged sequence"),
                                         (np.array([np.nan, 0.0]), "x0 must be finite"),
                                         (["a", "b"], "x0 must be a non-empty")])
def test_bad_starting_points(x0, message):
    with pytest.raises(ValueError, match=message):
        minimize(sphere, x0, perturbation=0.1)


def test_directions_from_a_callable():
    def axes(generator, x, step):
        return np.vstack([np.eye(2), -np.eye(2)])
    axes.count = 4

    result = minimize(sphere, np.zeros(2), perturbation=0.05, directions=axes, rng=9,
                              reuse_success=False, max_evaluations=10_000, **SMALL)
    accepted = result.history["direction"][result.history["accepted"] >= 0]
    assert len(accepted) and all(sorted(np.abs(d).tolist()) == [0.0, 1.0] for d in accepted)
    assert same_floats(np.abs(result.history["x"][1] - result.history["x"][0]).max(keepdims=True),
                       np.array([result.history["step"][0]]))
