"""kovalin.minimize(method="population"): the sample-size rule, the box,
the budget, the options each method takes, the final claim under the null
and checkpoints that are checked as untrusted input."""
import json
import math

import numpy as np
import pytest

import kovalin
from kovalin._options import POPULATION_SAMPLES
from kovalin._setup import POPULATION_FACTOR
from kovalin._population import noiseless
from kovalin._ranks import average_ranks, rank_correlation
from problems import CHECKPOINTED, Noise, hashed_noise, interrupted, wavy

POPULATION = dict(method="population", perturbation=0.1, rng=1)


def sphere(x):
    return np.sum((x - 1.0) ** 2, axis=1)


def rastrigin(x):
    return 10.0 * x.shape[1] + np.sum(x ** 2 - 10.0 * np.cos(2.0 * np.pi * x), axis=1)


@pytest.mark.parametrize("a, b, expected", [
    ([1, 2, 3, 4], [10, 20, 30, 40], 1.0),
    ([1, 2, 3, 4], [4, 3, 2, 1], -1.0),
    ([1, 2, 3, 4, 5], [2, 1, 4, 3, 5], 1 - 6 * 4 / (5 * 24)),  # no ties: 1 - 6 sum(d^2) / (n (n^2 - 1))
    ([1, 2, 2, 3], [1, 2, 3, 4], 0.9486832980505138),  # ranks 1, 2.5, 2.5, 4 against 1..4
    ([5, 5, 5], [1, 2, 3], None),
])
def test_the_halves_rank_correlation(a, b, expected):
    found = rank_correlation(np.array(a, dtype=float), np.array(b, dtype=float))
    assert found == pytest.approx(expected, abs=1e-15) if expected is not None else found is None


@pytest.mark.parametrize("d", [1, 6, 60, 400])
def test_the_default_parameters_come_whole(d):
    lam = kovalin._api.cma_default_lambda(d)
    weights, mu, mu_eff, c_sigma, d_sigma, c_c, c_1, c_mu, chi_n, interval = kovalin._api.cma_parameters(d, lam)
    assert lam == 4 + math.floor(3 * math.log(d)) and mu == lam // 2 and weights.shape == (lam,)
    assert math.isclose(mu_eff, weights[:mu].sum() ** 2 / (weights[:mu] ** 2).sum(), rel_tol=1e-12)
    assert math.isclose(chi_n, math.sqrt(d) * (1 - 1 / (4 * d) + 1 / (21 * d * d)), rel_tol=1e-15)
    assert type(interval) is int and interval == max(1, math.floor(1 / (10 * d * (c_1 + c_mu))))
    assert 0 < c_sigma < 1 and d_sigma > 1 and 0 < c_c < 1


@pytest.mark.parametrize("spoil", [lambda p: p[:-1], lambda p: np.where(np.arange(p.size) == 0, 0.5, p),
                                   lambda p: np.where(np.arange(p.size) == 3, np.nan, p)],
                         ids=["a weight short", "mu not whole", "a rate not finite"])
def test_the_update_refuses_parameters_that_no_population_has(spoil):
    # The update takes the parameters computed once per population; others
    # are refused before any arithmetic.
    d, lam = 3, 6
    weights, *scalars = kovalin._api.cma_parameters(d, lam)
    packed = spoil(np.concatenate([scalars, weights]))
    with pytest.raises(ValueError, match="cma_update: arguments out of their domain"):
        kovalin._api.cma_update(np.zeros(d), 0.5, np.eye(d), np.eye(d), np.ones(d), np.zeros(d), np.zeros(d),
                                np.ones((lam, d)), np.arange(lam, dtype=np.uint64), 0, True, packed)


def test_ties_share_their_average_rank():
    assert average_ranks(np.array([3.0, 1.0, 3.0, 2.0, 3.0])).tolist() == [4.0, 1.0, 4.0, 2.0, 4.0]


def test_the_sample_grows_while_the_ranking_is_noise_and_not_otherwise():
    noisy = kovalin.minimize(hashed_noise, np.zeros(3), max_evaluations=60_000, **POPULATION)
    counts = noisy.history["n_samples"]
    assert (np.diff(counts) >= 0).all() and counts[0] == POPULATION_SAMPLES and counts.max() == math.ceil(50 / 0.1)
    # Without perturbation both halves rank the candidates alike.
    clear = kovalin.minimize(sphere, np.zeros(3), max_evaluations=20_000, **dict(POPULATION, perturbation=0.0))
    assert (clear.history["n_samples"] == POPULATION_SAMPLES).all() and np.nanmin(clear.history["correlation"]) == 1.0
    assert np.abs(clear.x - 1.0).max() < 1e-3


def test_a_noisy_sphere_is_descended_and_the_history_says_how():
    result = kovalin.minimize(sphere, np.zeros(4), max_evaluations=50_000, risk_every=4, **POPULATION)
    assert np.linalg.norm(result.x - 1.0) < 0.2 and result.improvement_lci > 0
    assert result.fun_limits[0] <= result.fun <= result.fun_limits[1] and result.nfev <= 50_000
    history = result.history
    assert set(history) == {"x", "sigma", "n_samples", "population", "best", "cvar", "cvar_low", "cvar_high",
                            "correlation", "nfev"}
    assert history["x"].shape == (result.nit, 4) and np.all(np.diff(history["nfev"]) > 0)
    probed = ~np.isnan(history["cvar"])
    assert probed.tolist() == [i % 4 == 0 for i in range(result.nit)]
    assert (np.isnan(history["cvar_low"]) == ~probed).all() and (np.isnan(history["cvar_high"]) == ~probed).all()
    assert (history["cvar_low"][probed] <= history["cvar"][probed]).all()
    assert (history["cvar"][probed] <= history["cvar_high"][probed]).all()
    # A probing generation costs n more evaluations: the mean's.
    lam = kovalin._setup.POPULATION_FACTOR * kovalin._api.cma_default_lambda(4)
    spent = np.diff(np.concatenate([[0], history["nfev"]]))
    assert (spent == history["n_samples"] * (lam + probed)).all()


def test_the_answer_and_candidates_stay_in_the_box_and_the_probes_are_as_drawn():
    seen = []

    def recording(points):
        seen.append(points.copy())
        return sphere(points)

    low, high = np.array([-0.5, 0.2]), np.array([0.3, 0.4])
    result = kovalin.minimize(recording, np.array([0.25, 0.39]), bounds=list(zip(low, high)),
                              max_evaluations=20_000, **dict(POPULATION, perturbation=0.3))
    points = np.concatenate(seen)
    assert ((result.x >= low) & (result.x <= high)).all() and np.abs(result.x - [0.3, 0.4]).max() < 0.02
    assert ((result.history["x"] >= low) & (result.history["x"] <= high)).all()
    assert not ((points >= low) & (points <= high)).all()  # the probes x + xi, unmodified
    clipped = kovalin.minimize(recording, np.array([0.25, 0.39]), bounds=list(zip(low, high)), boundary="clip",
                               max_evaluations=5_000, **POPULATION)
    assert clipped.nfev <= 5_000


@pytest.mark.parametrize("d", [2, 10, 50])
def test_an_optimum_on_the_faces_is_reached_exactly(d):
    # A slope whose risk is least at the vertex (1, ..., 1): the mean settles
    # on the faces, so the answer, its projection, is the vertex itself.
    slopes = np.linspace(1.0, 3.0, d)
    result = kovalin.minimize(lambda x: -(x @ slopes), np.zeros(d), bounds=[(-1, 1)] * d,
                              max_evaluations=3000 * (d + 1), **dict(POPULATION, perturbation=0.05, rng=3))
    assert (result.x == 1.0).all()


@pytest.mark.parametrize("options, error, message", [
    (dict(method="simplex"), ValueError, "method must be 'direct' or 'population'"),
    (dict(method="population", step_eta=0.5), TypeError, "method='population' does not take step_eta"),
    (dict(method="population", directions=3, expand=3.0), TypeError, "does not take expand, directions"),
    (dict(method="population", reuse_success=False), TypeError, "reuse_success"),
    (dict(method="direct", population=8), TypeError, "method='direct' does not take population"),
    (dict(method="direct", risk_every=3), TypeError, "method='direct' does not take risk_every"),
    (dict(method="direct", ipop=2), TypeError, "method='direct' does not take ipop"),
    # Given means given, even where the value is the other method's default.
    (dict(method="direct", risk_every=10), TypeError, "method='direct' does not take risk_every"),
    (dict(method="direct", ipop=0), TypeError, "method='direct' does not take ipop"),
    (dict(method="population", reuse_success=True), TypeError, "does not take reuse_success"),
    (dict(method="population", expand=2.0, step_eta=0.8), TypeError, "does not take step_eta, expand"),
    (dict(method="population", ipop=-1), ValueError, "ipop"),
    (dict(method="population", n_samples=1), ValueError, "n_samples must be at least 2"),
    (dict(method="population", population=1), ValueError, "population must be at least 2"),
    (dict(method="population", risk_every=-1), ValueError, "risk_every"),
    (dict(method="population", population=2.5), TypeError, "population"),
    (dict(method="population", population=1e8, max_evaluations=10**12), ValueError,
     r"population \(100000000\) must be at most 1048576"),
    (dict(method="population", max_evaluations=50), ValueError, "max_evaluations"),
])
def test_options_of_the_other_method_and_bad_values_are_refused(options, error, message):
    x0 = np.zeros(2)
    with pytest.raises(error, match=message):
        kovalin.minimize(sphere, x0, perturbation=0.1, **options)
    assert (x0 == 0).all()


def test_under_the_null_the_claim_after_a_choice_among_ipop_runs_holds_its_level():
    # The best of the runs' answers is chosen on samples of its own, and the
    # claim made on fresh ones: the choice's winner's curse stays out of it.
    stats = pytest.importorskip("scipy.stats")
    runs, eta = 5000, 0.05
    result = kovalin.minimize(Noise(5), np.zeros((runs, 2)), method="population", perturbation=0.1, alpha=0.5,
                              eta=eta, max_evaluations=1200, rng=6, ipop=3, step_tolerance=0.45)
    chose_later = sum(r.x.tobytes() != r.run_answers[0].tobytes() for r in result.restarts)
    assert chose_later >= runs // 4
    claims = sum(r.improvement_lci > 0 for r in result.restarts)
    assert stats.beta.ppf(0.95, claims + 1, runs - claims) <= 1.3 * eta, claims / runs


def test_ipop_restarts_begin_again_with_twice_the_population_and_the_least_risk_is_chosen():
    # Without perturbation each run ends in a basin of its own, and the
    # choice sees the values themselves.
    x0 = np.full(3, 2.2)
    result = kovalin.minimize(rastrigin, x0, method="population", perturbation=0.0, step_tolerance=1e-3, ipop=4,
                              rng=2, max_evaluations=60_000)
    history, lam = result.history, POPULATION_FACTOR * kovalin._api.cma_default_lambda(3)
    starts = np.flatnonzero(np.diff(history["population"])) + 1
    assert result.ipop_restarts == len(starts) >= 2 and result.population == lam << result.ipop_restarts
    populations = history["population"]
    assert populations[0] == lam and (populations[starts] == 2 * populations[starts - 1]).all()
    assert (history["x"][starts] == x0).all() and (history["sigma"][starts] == history["sigma"][0]).all()
    assert (history["n_samples"][starts] == POPULATION_SAMPLES).all()
    answers = result.run_answers
    assert answers.shape == (result.ipop_restarts + 1, 3) and len(set(rastrigin(answers).tolist())) > 1
    assert result.x.tobytes() == answers[int(np.argmin(rastrigin(answers)))].tobytes()
    # The choice (every run's answer) and the final test, after the generations.
    m = math.ceil(50 / 0.1)
    assert result.nfev == history["nfev"][-1] + (result.ipop_restarts + 1) * m + 2 * m <= 60_000


IPOP = dict(POPULATION, perturbation=0.2, ipop=3, step_tolerance=0.1, rng=3)


def test_an_ipop_search_ended_by_its_budget_goes_on_under_a_larger_one(tmp_path):
    path = tmp_path / "ipop.npz"
    short = kovalin.minimize(sphere, np.zeros(2), checkpoint=path, max_evaluations=4000, **IPOP)
    assert short.status == 1 and short.ipop_restarts >= 1
    taken = short.nfev - int(short.history["nfev"][-1])  # the choice and the final test, still counted
    longer = kovalin.minimize(sphere, np.zeros(2), checkpoint=path, max_evaluations=12_000, **IPOP)
    whole = kovalin.minimize(sphere, np.zeros(2), max_evaluations=12_000 - taken, **IPOP)
    assert longer.resumed and longer.ipop_restarts > short.ipop_restarts and longer.nit == whole.nit
    assert longer.x.tobytes() == whole.x.tobytes() and longer.nfev == whole.nfev + taken <= 12_000
    assert np.float64(longer.improvement_lci).tobytes() == np.float64(whole.improvement_lci).tobytes()


COUNTED = []


def counting(points):
    COUNTED.append(len(points))
    return sphere(points)


@pytest.mark.parametrize("x0, budget", [(np.zeros(2), 2500), (np.zeros((3, 2)), 3000)], ids=["one start", "restarts"])
def test_an_ipop_search_ended_by_its_rule_restarts_where_a_larger_budget_has_room(tmp_path, x0, budget):
    # At the first budget a run ends by its rule with no room for a restart;
    # resumed at 30 000, the restart begins at that generation, as in the
    # run that never stopped (whose budget is smaller by the end taken back).
    path, options = tmp_path / "ipop.npz", dict(IPOP, n_samples=5, ipop=1)
    del COUNTED[:]
    short = kovalin.minimize(counting, x0, checkpoint=path, max_evaluations=budget, **options)
    first = short.restarts if x0.ndim == 2 else [short]
    assert any(r.status == 0 and r.ipop_restarts == 0 for r in first)
    taken = [r.nfev - int(r.history["nfev"][-1]) for r in first]
    longer = kovalin.minimize(counting, x0, checkpoint=path, max_evaluations=30_000, **options)
    # Every evaluation counted, the choice among the restarts taken back too.
    assert (longer.nfev_total if x0.ndim == 2 else longer.nfev) == sum(COUNTED)
    whole = kovalin.minimize(sphere, x0, max_evaluations=30_000 - max(taken), **options)
    assert longer.resumed and longer.ipop_restarts == whole.ipop_restarts == 1
    for a, b, back in zip(longer.restarts if x0.ndim == 2 else [longer], whole.restarts if x0.ndim == 2 else [whole],
                          taken):
        assert a.x.tobytes() == b.x.tobytes() and a.nit == b.nit and a.nfev == b.nfev + back
        assert np.array(a.fun_limits).tobytes() == np.array(b.fun_limits).tobytes()
    assert longer.x.tobytes() == whole.x.tobytes()
    assert np.array([longer.fun, *longer.fun_limits]).tobytes() == np.array([whole.fun, *whole.fun_limits]).tobytes()


def test_the_noiseless_entry_is_cma_es_itself():
    # One sample, no perturbation: a sphere from 3 to 1e-8 in about 900
    # evaluations at d = 5 (the cma package: about as many).
    evaluations, best = noiseless(lambda x: np.sum(x ** 2, axis=-1), np.full(5, 3.0), 1.0, 5000, 1e-8, 1)
    assert evaluations is not None and evaluations < 2000 and best <= 1e-8


def test_values_whose_tail_overflows_are_a_clear_error():
    with pytest.raises(ValueError, match="fun's values are too large"):
        kovalin.minimize(lambda x: np.full(len(x), 1.7e308), np.zeros((2, 2)), alpha=1.0, **POPULATION)


def test_the_callback_and_the_progress_line(capsys, monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    seen = []

    def stop_at_five(r):
        seen.append(r)
        if r.nit == 5:
            raise StopIteration

    result = kovalin.minimize(sphere, np.zeros(2), callback=stop_at_five, progress=True, max_evaluations=20_000,
                              **POPULATION)
    assert result.status == 99 and result.nit == 5 and [r.nit for r in seen] == [1, 2, 3, 4, 5]
    assert set(seen[0]) == {"x", "fun", "fun_limits", "best", "nit", "nfev", "nfail", "sigma", "n_samples", "tail",
                            "correlation", "population", "ipop_restarts", "decision"}
    lines = capsys.readouterr().err.splitlines()
    assert len(lines) == 5 and all("(selection-biased), sigma" in line for line in lines)


SMALL = dict(CHECKPOINTED, method="population", n_samples=10)


@pytest.fixture
def written(tmp_path):
    path = tmp_path / "population.npz"
    interrupted(path, at=6, method="population", n_samples=10)
    return path


@pytest.mark.parametrize("at", [22, 34, 35], ids=["after a restart", "at the choice", "at the final test"])
def test_an_ipop_search_resumes_with_the_bits_of_one_never_stopped(tmp_path, at):
    # 33 generations, the second run from the 21st; call 34 is the choice
    # among the runs, 35 the final test.
    path, options = tmp_path / "ipop.npz", dict(method="population", n_samples=10, ipop=3, step_tolerance=0.05)
    interrupted(path, at=at, **options)
    resumed = kovalin.minimize(wavy, np.zeros(2), checkpoint=path, **dict(SMALL, **options))
    whole = kovalin.minimize(wavy, np.zeros(2), **dict(SMALL, **options))
    assert resumed.resumed and whole.ipop_restarts == 1 and whole.nit == 33
    assert resumed.x.tobytes() == whole.x.tobytes() and resumed.nfev == whole.nfev
    assert np.float64(resumed.fun).tobytes() == np.float64(whole.fun).tobytes()


def test_a_resumed_file_holds_the_whole_state(written):
    entry = json.loads(np.lib.format.read_array(__import__("io").BytesIO(
        __import__("zipfile").ZipFile(written).read("state.npy"))).tobytes())[0]
    assert entry["nit"] >= 1 and entry["sigma"].startswith(("0x", "-0x"))
    resumed = kovalin.minimize(wavy, np.zeros(2), checkpoint=written, **SMALL)
    whole = kovalin.minimize(wavy, np.zeros(2), **SMALL)
    assert resumed.x.tobytes() == whole.x.tobytes() and resumed.nfev == whole.nfev
