"""kovalin.minimize's options that every method takes alike: failed
evaluations, seeds and counts as users pass them, checkpoints that extend a
run and name what differs, and the result's types."""
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kovalin
import kovalin._problem
import kovalin._setup
import kovalin._checkpoint.file
from problems import BUDGET, METHODS, run, sphere
from support import SANITIZED

CALLS = []


def tracked(points):
    CALLS.append(len(points))
    return sphere(points)


def holed(points):
    """A simulation that fails (NaN) where the first coordinate is above 0.3."""
    return np.where(points[:, 0] > 0.3, np.nan, sphere(points))


def same_result(a, b):
    return (a.x.tobytes() == b.x.tobytes() and np.float64(a.fun).tobytes() == np.float64(b.fun).tobytes()
            and a.nfev == b.nfev and a.nit == b.nit and a.status == b.status)


@pytest.mark.parametrize("method", METHODS)
def test_a_failed_evaluation_counts_as_the_penalty_given(method):
    with pytest.raises(ValueError, match=r"fun returned nan at point .* \(pass failure_value"):
        run(method, holed)
    counted = {"failures": 0}

    def penalised(points):
        values = holed(points)
        counted["failures"] += int(np.isnan(values).sum())
        return np.where(np.isnan(values), 10.0, values)

    replaced = run(method, holed, failure_value=10.0)
    by_hand = run(method, penalised)
    # The same search, bit for bit, as the penalty written into fun by hand.
    assert same_result(replaced, by_hand)
    assert replaced.nfail == counted["failures"] > 0 and by_hand.nfail == 0
    assert run(method, sphere, failure_value=10.0).nfail == 0


@pytest.mark.parametrize("value, error, message", [
    (np.nan, ValueError, "failure_value must be finite"),
    (np.inf, ValueError, "failure_value must be finite"),
    ("10", TypeError, "failure_value must be a real number"),
])
def test_a_failure_value_that_is_no_penalty_is_refused(value, error, message):
    with pytest.raises(error, match=message):
        run("population", failure_value=value)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("make", [np.random.default_rng, np.random.PCG64], ids=["Generator", "BitGenerator"])
def test_a_generator_seeds_the_search_and_its_seed_replays_it(method, make):
    source = make(11)
    first, second = run(method, rng=source), run(method, rng=source)
    assert first.seed != second.seed  # the generator advanced
    assert same_result(run(method, rng=first.seed), first)
    assert same_result(run(method, rng=make(11)), first)


@pytest.mark.parametrize("method", METHODS)
def test_integral_floats_are_counts(method):
    assert same_result(run(method, max_evaluations=float(BUDGET)), run(method))
    with pytest.raises(TypeError, match="max_evaluations must be an int, not float"):
        run(method, max_evaluations=4000.5)
    with pytest.raises(TypeError, match="n_samples must be an int"):
        run(method, n_samples=float("inf"))


def same_search(a, b):
    """The same answer, claim and end: all but the evaluations counted."""
    return all(np.array(a[name]).tobytes() == np.array(b[name]).tobytes()
               for name in ("x", "fun", "fun_limits", "improvement", "improvement_lci", "nit", "status"))


@pytest.mark.parametrize("method", METHODS)
def test_a_run_ended_by_its_budget_goes_on_under_a_larger_one(tmp_path, method):
    path = tmp_path / "search.npz"
    short = run(method, tracked, checkpoint=path)
    assert short.status == 1 and not short.resumed
    taken = short.nfev - int(short.history["nfev"][-1])  # its final test, taken back and still counted
    longer = run(method, tracked, checkpoint=path, max_evaluations=3 * BUDGET)
    # The run that never stopped, with the budget the ends taken back leave.
    uninterrupted = run(method, tracked, max_evaluations=3 * BUDGET - taken)
    assert longer.resumed and not uninterrupted.resumed and longer.nit > short.nit
    assert same_search(longer, uninterrupted) and longer.nfev == uninterrupted.nfev + taken <= 3 * BUDGET
    # Finished now, at a budget that gives no further step: returned as
    # stored, without a call of fun.
    del CALLS[:]
    stored = run(method, tracked, checkpoint=path, max_evaluations=3 * BUDGET + 1)
    assert stored.resumed and same_result(stored, longer) and CALLS == []
    with pytest.raises(ValueError, match="nfev"):  # more than a smaller budget allows
        run(method, tracked, checkpoint=path, max_evaluations=BUDGET)


@pytest.mark.parametrize("written, given", [(0.2, [0.2, 0.2]), ([0.2, 0.2], (0.2, 0.2)),
                                             (np.full(2, 0.2), 0.2)])
def test_the_same_scales_in_another_form_are_the_same_search(tmp_path, written, given):
    # The draws are the same bits, so the checkpoint is the same search's.
    path = tmp_path / "search.npz"
    first = run("population", checkpoint=path, perturbation=written)
    again = run("population", checkpoint=path, perturbation=given)
    assert again.resumed and same_result(again, first)


@pytest.mark.parametrize("method", METHODS)
def test_nfev_counts_every_evaluation_across_reopens(tmp_path, method):
    path = tmp_path / "search.npz"
    del CALLS[:]
    for budget in (3000, 6000, 9000, 12_000):  # each call ends on its budget and the next reopens it
        result = run(method, tracked, checkpoint=path, max_evaluations=budget)
        assert result.nfev == sum(CALLS) <= budget and result.status == 1


@pytest.mark.parametrize("method", METHODS)
def test_final_samples_sizes_the_claim_and_leaves_the_steps_alone(method):
    # The budget keeps room for the larger final test from the start: the
    # steps are the default run's, up to where the budget ends them.
    default = run(method, max_evaluations=3 * BUDGET)
    chosen = run(method, max_evaluations=3 * BUDGET, final_samples=3000)
    steps = len(chosen.history["nfev"])
    assert chosen.nfev - int(chosen.history["nfev"][-1]) == 2 * 3000 and chosen.nfev <= 3 * BUDGET
    assert 0 < steps <= len(default.history["nfev"])
    assert chosen.history["x"].tobytes() == default.history["x"][:steps].tobytes()
    narrow = np.subtract(*chosen.fun_limits[::-1])
    assert narrow < np.subtract(*default.fun_limits[::-1])
    with pytest.raises(ValueError, match="final_samples must be at least 2"):
        run(method, final_samples=1)
    with pytest.raises(ValueError, match="below one step and the final test"):
        run(method, final_samples=BUDGET)


@pytest.mark.parametrize("change, named", [
    (dict(final_samples=900), "final_samples"),
    (dict(alpha=0.25), "alpha, max_samples"),  # its default follows alpha
    (dict(perturbation=0.3), "perturbation, step_tolerance"),  # its default follows the perturbation
    (dict(perturbation=[0.2, 0.3]), "perturbation"),  # the least scale, which step_tolerance follows, is the same
    (dict(bounds=[(-1, 1), (-1, 1)]), "bounds"),
    (dict(rng=4), "rng"),
    (dict(fun=lambda points: sphere(points) + 1.0), "fun"),
    (dict(method="direct"), "method"),
    (dict(x0=np.ones(2)), "x0"),
    (dict(step_tolerance=1e-3), "step_tolerance"),
])
def test_a_different_search_is_refused_with_what_differs(tmp_path, change, named):
    path = tmp_path / "search.npz"
    run("population", checkpoint=path, max_evaluations=2000)
    options = dict(change)
    fun, x0 = options.pop("fun", sphere), options.pop("x0", np.zeros(2))
    before = path.read_bytes()
    with pytest.raises(ValueError, match=f"different search: its {named} differ"):
        kovalin.minimize(fun, x0, **{"perturbation": 0.2, "rng": 3, "max_evaluations": 2000,
                                     "checkpoint": path, **options})
    assert path.read_bytes() == before


@pytest.mark.parametrize("method", METHODS)
def test_the_checkpoint_is_written_at_its_interval_and_when_the_run_fails(tmp_path, method):
    path = tmp_path / "search.npz"
    writes = []
    original = kovalin._checkpoint.file.Writer.save

    def counted(self, fingerprint, states, *rest):
        writes.append(states[0].nit)
        original(self, fingerprint, states, *rest)

    def fail_at_five(intermediate):
        if intermediate.nit == 5:
            raise RuntimeError("the user's callback failed")

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(kovalin._checkpoint.file.Writer, "save", counted)
        with pytest.raises(RuntimeError, match="callback failed"):
            run(method, checkpoint=path, callback=fail_at_five, checkpoint_interval=1e9)
        assert writes == [0, 5]  # when it began, and the last round it completed
        del writes[:]
        resumed = run(method, checkpoint=path, checkpoint_interval=0.0)
    assert resumed.resumed and same_result(resumed, run(method))
    assert writes == list(range(6, resumed.nit + 1)) + [resumed.nit]  # every round, and the final test's


@pytest.mark.skipif(SANITIZED, reason="mypy needs no sanitizer")
def test_a_misspelt_result_field_is_a_type_error(tmp_path):
    pytest.importorskip("mypy")
    snippet = tmp_path / "snippet.py"
    snippet.write_text(textwrap.dedent("""
        import numpy as np
        import kovalin

        result = kovalin.minimize(lambda x: x.sum(axis=1), np.zeros(2), perturbation=0.1)
        risk: float = result.fun
        limits: tuple[float, float] = result.fun_limits
        print(risk, limits, result.nfail, result.history["x"].shape, result.fnu)
    """))
    checked = subprocess.run([sys.executable, "-m", "mypy", "--strict", str(snippet)], capture_output=True,
                             text=True, timeout=300)
    assert checked.returncode == 1, checked.stdout
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and '"SearchResult" has no attribute "fnu"' in errors[0], checked.stdout


@pytest.mark.parametrize("method", METHODS)
def test_the_callback_is_told_what_a_stopping_rule_needs(method):
    told = []
    result = run(method, callback=lambda intermediate: told.append(dict(intermediate)), alpha=0.5,
                 max_evaluations=3 * BUDGET)
    history = result.history
    assert [t["nit"] for t in told] == list(range(1, result.nit + 1))
    assert [t["nfev"] for t in told] == history["nfev"].tolist()
    for i, t in enumerate(told):
        tail = math.ceil(0.5 * history["n_samples"][i])
        assert t["tail"] == tail and t["nfail"] == 0
        low, high = t["fun_limits"]
        if not math.isnan(t["fun"]):
            assert low <= t["fun"] <= high
        grown = t["n_samples"] > history["n_samples"][i]
        if method == "direct":
            expected = ("accepted" if history["accepted"][i] >= 0 else
                        "contracted" if t["step"] < history["step"][i] else "more samples")
            assert t["decision"] == expected and (grown == (expected == "more samples"))
            assert (t["fun"], low, high) == (history["cvar"][i], history["cvar_low"][i], history["cvar_high"][i])
        else:
            assert t["decision"] == ("more samples" if grown else "same samples")
    decisions = {t["decision"] for t in told}
    assert len(decisions) >= 2, decisions


ROWS = np.array([[1.0, 1.0], [1.15, 1.0], [1.0, 1.2], [0.8, 1.0]])  # row 0 at the risk's minimum


def stay(intermediate):
    raise StopIteration  # each restart stops where it began, so the truly best is known


@pytest.mark.parametrize("method", METHODS)
def test_the_best_restart_is_chosen_on_common_samples_and_reported_on_fresh_ones(method):
    options = dict(perturbation=1.0, step=1e-9, step_tolerance=1e-12, callback=stay, max_evaluations=20_000,
                   **METHODS[method])
    paired = separate = 0
    for seed in range(40):
        result = kovalin.minimize(lambda p: np.sum((p - 1.0) ** 2, axis=1), ROWS, rng=seed, **options)
        paired += result.best == 0
        separate += int(np.argmin([r.fun for r in result.restarts])) == 0
        chosen = result.restarts[result.best]
        assert result.best == int(np.argmin(result.choice_risks))
        # The claim comes from the report's own samples, not from those that chose, nor the restart's own.
        assert result.fun != chosen.fun and result.fun != result.choice_risks[result.best]
        assert result.fun_limits[0] <= result.fun <= result.fun_limits[1]
        assert result.nfev_total == sum(r.nfev for r in result.restarts) + result.nfev_choice
    # Differences seen on common samples pick the truly best restart far more
    # often than the least of the separate estimates does.
    assert paired >= 24 and paired >= separate + 6, (paired, separate)


@pytest.mark.parametrize("method", METHODS)
def test_a_total_budget_pays_for_every_restart_and_the_choice(method):
    total = 5 * BUDGET
    result = kovalin.minimize(sphere, ROWS - 1.0, perturbation=0.2, rng=3, max_evaluations_total=total,
                              **METHODS[method])
    n = result.nfev_choice // (len(ROWS) + 2)
    share = (total - result.nfev_choice) // len(ROWS)
    assert result.nfev_choice == (len(ROWS) + 2) * n and result.nfev_total <= total
    assert all(r.nfev <= share for r in result.restarts)
    single = kovalin.minimize(sphere, ROWS[1] - 1.0, perturbation=0.2, max_evaluations=share,
                              rng=np.random.SeedSequence(3, spawn_key=(1,)), **METHODS[method])
    assert same_result(single, result.restarts[1])  # each restart replays as a single search with its share
    with pytest.raises(ValueError, match="does not pay for the choice"):
        kovalin.minimize(sphere, ROWS, perturbation=0.2, max_evaluations_total=100, **METHODS[method])


def rugged(points):
    CALLS.append(len(points))
    return np.sum((points - 0.5) ** 2, axis=1) + np.sin(1e4 * points[:, 0])


def test_a_total_budget_holds_across_reopens_with_the_choices_taken_back(tmp_path):
    # Every restart ends on its budget each time, so each call reopens them
    # all and takes the last choice back: its evaluations come out of the
    # restarts' shares, and the total never passes the last one given.
    path = tmp_path / "restarts.npz"
    del CALLS[:]
    for total in (20_000, 40_000, 80_000):
        result = kovalin.minimize(rugged, np.zeros((3, 2)), perturbation=0.1, rng=1, checkpoint=path, alpha=0.5,
                                  n_samples=10, step_tolerance=1e-12, method="direct", max_evaluations_total=total)
        assert [r.status for r in result.restarts] == [1, 1, 1]
        assert result.nfev_total == sum(CALLS) <= total


@pytest.mark.parametrize("method", METHODS)
def test_a_relative_perturbation_scales_the_common_draws_with_each_point(method):
    x0, drawn, seen = np.array([2.0, -0.5]), [], []

    def perturbation(generator, n):
        drawn.append(0.05 * generator.standard_normal((n, 2)))
        return drawn[-1]

    def recording(points):
        seen.append(points.copy())
        return sphere(points)

    relative = kovalin.minimize(recording, x0, perturbation=perturbation, relative=True, rng=5,
                                max_evaluations=BUDGET, **METHODS[method])
    # drawn[0] is the scale behind the default step_tolerance, from a generator of its own.
    xi, points = drawn[1], seen[0].reshape(len(drawn[1]), -1, 2)
    # The start is probed in the first batch: the direct search's incumbent
    # (first), the population's mean (last).
    start = points[:, 0] if method == "direct" else points[:, -1]
    assert start.tobytes() == (x0 + x0 * xi).tobytes()
    # Every centre of the batch shares the draws, scaled by itself.
    implied = points / (1.0 + xi[:, None, :])
    assert np.allclose(implied, implied[0][None], rtol=1e-14, atol=0)
    absolute = kovalin.minimize(sphere, x0, perturbation=perturbation, rng=5, max_evaluations=BUDGET,
                                **METHODS[method])
    assert not same_result(relative, absolute)
    with pytest.raises(TypeError, match="relative must be a bool"):
        kovalin.minimize(sphere, x0, perturbation=0.1, relative="yes")


def t3(generator, n):
    return 0.2 * generator.standard_t(3, size=(n, 2))


@pytest.mark.parametrize("perturbation, starts, relative, expected", [
    (0.05, np.zeros((1, 2)), False, 0.05),
    ([0.0, 0.3], np.zeros((1, 2)), False, 0.3),  # the smallest positive scale
    (0.0, np.zeros((1, 2)), False, None),
    (0.1, np.array([[2.0, -0.5], [4.0, 0.0]]), True, 0.05),  # at x0, a coordinate at 0 exact
])
def test_the_perturbations_scale_behind_the_default_tolerance(perturbation, starts, relative, expected):
    draw = kovalin._problem.perturbation_draw(perturbation, 2)
    assert kovalin._problem.noise_scale(perturbation, draw, starts, relative) == expected


def test_a_callables_scale_comes_from_draws_of_its_own_the_same_everywhere():
    draw = kovalin._problem.perturbation_draw(t3, 2)
    scale = kovalin._problem.noise_scale(t3, draw, np.zeros((1, 2)), False)
    xi = t3(np.random.Generator(np.random.PCG64(kovalin._problem.SCALE_SEED)), kovalin._problem.SCALE_DRAWS)
    by_column = [math.sqrt(math.fsum((v - math.fsum(c) / len(c)) ** 2 for v in c) / len(c)) for c in xi.T.tolist()]
    assert scale == min(by_column) and 0.2 < scale < 0.4  # t(3) has standard deviation sqrt(3)


def test_the_direct_search_stops_at_a_tenth_of_the_perturbations_scale():
    result = run("direct", max_evaluations=200_000, perturbation=0.05)
    steps = result.history["step"]
    assert result.status == 0 and result.success and result.step < 0.005 <= steps[-1]
    assert run("direct", max_evaluations=200_000, perturbation=0.05, step_tolerance=1e-9).status == 1


def test_the_population_stops_once_sigma_no_longer_shrinks_at_the_most_samples():
    options = dict(alpha=0.5, n_samples=10, max_samples=20, perturbation=0.3, max_evaluations=200_000)
    result = run("population", **options)
    lam = kovalin._setup.POPULATION_FACTOR * kovalin._api.cma_default_lambda(2)
    g = 10 + math.ceil(30 * 2 / lam)
    sigma, samples = result.history["sigma"], result.history["n_samples"]
    assert result.status == 4 and result.success and "stopped shrinking" in result.message

    def stagnant(t, now):  # after t generations, with sigma now
        return t >= g and (samples[t - g:t] == 20).all() and now > 0.5 * sigma[t - g]

    assert stagnant(result.nit, result.sigma)
    assert not any(stagnant(t, sigma[t]) for t in range(result.nit))  # and not a generation earlier


def test_the_progress_bar_counts_every_evaluation_of_restarts_and_their_choice(monkeypatch):
    bars = []

    class Bar:
        def __init__(self, enabled, total):
            self.total, self.n = total, 0
            bars.append(self)

        def update(self, n):
            self.n += n

        def set_postfix_str(self, text):
            pass

        def close(self):
            pass

    monkeypatch.setattr(kovalin._progress, "bar", Bar)
    result = kovalin.minimize(sphere, ROWS, perturbation=0.2, rng=3, max_evaluations=BUDGET, progress=True)
    (bar,) = bars
    assert bar.n == result.nfev_total <= bar.total == len(ROWS) * BUDGET + result.nfev_choice


def test_the_signature_and_the_docstring_state_the_options_tables_defaults():
    import inspect
    import re

    from kovalin._options import OPTIONS, Rule

    shown = inspect.signature(kovalin.minimize).parameters
    assert list(shown)[2:] == [option.name for option in OPTIONS]
    doc = kovalin.minimize.__doc__
    for option in OPTIONS:
        entry = re.search(rf"^    {option.name} : (.*?)(?=^    \w+ : |^    Returns)", doc, re.M | re.S)
        assert entry, option.name
        text = " ".join(entry.group(1).split())
        stated = re.findall(r"Default: (.*?)\.$", text)
        if option.required or option.default is None:
            assert not stated and shown[option.name].default in (None, inspect.Parameter.empty), option.name
            continue
        assert stated == [option.default_text()], option.name
        # The doc's own words state no other default.
        assert "(default" not in text, option.name
        constant = not isinstance(option.default, (Rule, dict))
        assert shown[option.name].default == (option.default if constant else None), option.name
