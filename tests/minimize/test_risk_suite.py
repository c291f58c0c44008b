"""The benchmark's problem suite: each test function has its known minimum
where the literature puts it, the heavy-tailed noise only where the risk is
finite, and a problem's truth and draws are fixed by its seed."""
import json
import math
import sys
from pathlib import Path

import numpy as np
import pytest

import kovalin

sys.path.insert(0, str(Path(__file__).parents[2] / "bench"))
import risk_problems as rp  # noqa: E402
import risk_solvers as rs  # noqa: E402

D = 6
DIXON_PRICE_MIN = 2.0 ** (-(2.0 ** np.arange(1, D + 1) - 2) / 2.0 ** np.arange(1, D + 1))
HARTMANN_MIN = np.array([0.20169, 0.150011, 0.476874, 0.275332, 0.311652, 0.6573])


@pytest.mark.parametrize("function, at, value", [
    (rp.sphere, np.zeros(D), 0.0), (rp.ellipsoid, np.zeros(D), 0.0), (rp.rosenbrock, np.ones(D), 0.0),
    (rp.rastrigin, np.zeros(D), 0.0), (rp.ackley, np.zeros(D), 0.0), (rp.levy, np.ones(D), 0.0),
    (rp.griewank, np.zeros(D), 0.0), (rp.styblinski_tang, np.full(D, -2.903534), -39.16617 * D),
    (rp.zakharov, np.zeros(D), 0.0), (rp.dixon_price, DIXON_PRICE_MIN, 0.0), (rp.cliff, np.ones(D), 0.0),
    (rp.branin, np.array([math.pi, 2.275]), 0.397887), (rp.hartmann6, HARTMANN_MIN, -3.32237),
    (rp.schwefel, np.full(D, 420.968746), 0.0), (rp.bent_cigar, np.zeros(D), 0.0),
])
def test_each_function_has_its_known_minimum(function, at, value):
    generator = np.random.default_rng(0)
    nearby = at + 1e-3 * generator.standard_normal((50, at.size))
    here = function(at[None, :])[0]
    assert here == pytest.approx(value, abs=1e-4 * max(1.0, abs(value)))
    assert (function(nearby) >= here - 1e-9).all()


def test_heavy_tails_only_where_the_risk_is_finite():
    noises = {(p.function, p.noise) for p in rp.problems([0])}
    assert {f for f, noise in noises if noise == "t3"} == {"ackley", "hartmann6"}
    assert all(p.d in rp.FUNCTIONS[p.function][3] for p in rp.problems([0]))


def test_a_problem_is_fixed_by_its_seed_and_its_truth_by_its_own_stream():
    p, q = rp.Problem("rosenbrock", 6, "gauss", 0.1, 3), rp.Problem("rosenbrock", 6, "gauss", 0.1, 4)
    assert np.array_equal(p.x0(), rp.Problem("rosenbrock", 6, "gauss", 0.1, 3).x0())
    assert not np.array_equal(p.x0(), q.x0())
    lower, upper = p.box()
    assert ((p.x0() > lower) & (p.x0() < upper)).all()
    x = p.x0()
    assert p.truth(x, samples=20_000) == p.truth(x, samples=20_000)
    # A rotation about the centre leaves the centre's value alone.
    centre = (lower + upper) / 2
    assert p.f()(centre[None])[0] == pytest.approx(rp.rosenbrock(centre[None])[0])


# n per point, or BoTorch's cap in units of d + 1: small, so that each runner takes seconds.
RUNNER_SAMPLES = {"botorch": 3}


@pytest.mark.parametrize("peer", rs.PEERS)
def test_each_installed_peer_runs_one_problem_within_its_budget(peer):
    """ASTRO-DF and BoTorch run only in a venv of their own; elsewhere they skip."""
    pytest.importorskip(rs.MODULES[peer].split(".")[0])
    problem = rp.Problem("sphere", 2, "gauss", 0.25, 1)
    checkpoints = [60, 300, 900]
    mode = rs.OWN_MODES.get(peer, "saa")
    picks, used, per_evaluation, _ = rs.run_peer(peer, problem, 900, checkpoints, problem.seed,
                                                 RUNNER_SAMPLES.get(peer, 10), mode)
    lower, upper = problem.box()
    assert len(picks) == len(checkpoints) and 0 < used <= 900 and per_evaluation > 0
    assert all(((x >= lower) & (x <= upper)).all() for x in picks)
    assert problem.truth(picks[-1], samples=20_000) < problem.truth(problem.x0(), samples=20_000)


def test_with_ipop_each_checkpoint_is_a_run_of_its_own_budget():
    # The answer comes from a choice made when the search ends: a budget too
    # small for one generation and the final test leaves x0.
    problem = rp.Problem("sphere", 2, "gauss", 0.25, 1)
    checkpoints = [300, 3000, 9000]
    options = dict(n_samples=3, ipop=2)
    picks, used, per_evaluation, _ = rs.run_kovalin(problem, 9000, checkpoints, problem.seed, options)
    alone = kovalin.minimize(problem.f(), problem.x0(), perturbation=lambda g, n: problem.draw_noise(g, n),
                             alpha=0.25, bounds=list(zip(*problem.box())), step=rs.initial_step(problem),
                             max_evaluations=3000, rng=problem.seed, n_samples=3, ipop=2)
    assert picks[0].tobytes() == problem.x0().tobytes() and picks[1].tobytes() == alone.x.tobytes()
    assert 0 < used <= 9000 and per_evaluation > 0


def test_the_linear_slope_is_least_at_a_vertex_of_its_box():
    lower, upper = rp.Problem("linear_slope", D, "gauss", 0.1, 0).box()
    inside = np.random.default_rng(1).uniform(lower, upper, (2000, D))
    assert rp.linear_slope(upper[None])[0] == 0.0 and (rp.linear_slope(inside) > 0.0).all()


def test_each_function_and_seed_draws_its_own_rotation_and_start():
    # A cluster (function x seed) shares nothing with another function's.
    draws = {name: rp.Problem(name, 6, "gauss", 0.1, 3)._draws() for name in ("sphere", "ellipsoid", "levy")}
    rotations = [r for r, _ in draws.values()]
    assert all(not np.allclose(a, b) for i, a in enumerate(rotations) for b in rotations[i + 1:])
    for rotation, _ in draws.values():
        assert np.abs(rotation @ rotation.T - np.eye(6)).max() < 1e-14
    # The noise law and alpha of one function and seed share its draws.
    assert all(np.array_equal(a, b) for a, b in zip(rp.Problem("levy", 6, "t10", 0.25, 3)._draws(), draws["levy"]))


def test_the_draws_have_their_committed_digests():
    sys.path.insert(0, str(Path(__file__).parents[1]))
    import risk_digests

    assert risk_digests.digests() == json.loads(risk_digests.COMMITTED.read_text())


def test_no_tuning_problem_is_of_a_held_out_function():
    import bench_risk_suite as suite

    args = type("Args", (), dict(rounds=4, quick=False, functions=None, dims="2,6", split="tune"))()
    tuned = {p.function for p in suite.selected_problems(args)}
    assert tuned and not tuned & set(rp.HELD_OUT + rp.NEW_HELD_OUT)
    args.split = "report"
    assert set(rp.NEW_HELD_OUT) <= {p.function for p in suite.selected_problems(args)}


def test_the_cluster_bootstrap_picks_the_best_peer_in_every_resample():
    import bench_risk_suite as suite

    # Two functions x two seeds; peer a solves f's problems alone, b g's,
    # kovalin both: it leads the best single peer by half the problems, but
    # a resample of f's clusters alone lets a tie it, so the interval
    # reaches 0 (a best peer chosen once, outside the resamples, would not).
    def run(risk):
        return {"x0": 1.0, "risks": [risk] * len(suite.UNITS)}

    complete = {}
    for function in ("f", "g"):
        for seed in (0, 1):
            a, b = (0.0, 1.0) if function == "f" else (1.0, 0.0)
            complete[f"{function}-6-gauss-a0.1-s{seed}"] = {"kovalin": run(0.0), "a": run(a), "b": run(b)}
    f_low = dict.fromkeys(complete, 0.0)
    best, difference, low, high, clusters = suite.area_difference(complete, f_low, "kovalin", ["a", "b"], 0.1)
    assert (clusters, difference, low, high) == (4, 0.5, 0.0, 0.5)
    _, difference, low, high, clusters = suite.area_difference(complete, f_low, "kovalin", ["a"], 0.1,
                                                                by="function")
    assert (clusters, difference, low, high) == (2, 0.5, 0.0, 1.0)


def test_peers_get_the_settings_their_documentation_gives_for_a_fixed_sample(monkeypatch):
    seen = []
    original = rs.Counter.__call__

    def counting(self, x):
        seen.append(np.asarray(x, dtype=float).tobytes())
        return original(self, x)

    monkeypatch.setattr(rs.Counter, "__call__", counting)
    problem = rp.Problem("rosenbrock", 6, "gauss", 0.1, 1)
    pytest.importorskip("cma")
    rs.run_peer("cma", problem, 3000, [3000], 1, 10, "saa")
    assert len(seen) == len(set(seen))  # a deterministic objective is never re-evaluated
    pybobyqa = pytest.importorskip("pybobyqa")
    given = {}
    solve = pybobyqa.solve
    monkeypatch.setattr(pybobyqa, "solve", lambda *a, **k: (given.update(k), solve(*a, **k))[1])
    for mode in ("saa", "fresh"):
        rs.run_peer("bobyqa", problem, 600, [600], 1, 10, mode)
        assert given["objfun_has_noise"] == (mode == "fresh")
    replays = [rs.run_peer("bobyqa", problem, 600, [600], 2, 10, "fresh")[0][0] for _ in range(2)]
    assert np.array_equal(replays[0], replays[1])


def test_a_solvers_profile_does_not_move_with_who_else_is_in_the_table():
    import bench_risk_suite as suite

    # f_L is fixed per problem: a peer that beats everyone (once the best
    # of the table, it set f_L and pushed the others' gains below 1 - tau)
    # leaves kovalin's profile as it was.
    def run(problem, solver, risk):
        return {"problem": problem, "solver": solver, "x0": 1.0, "risks": [risk] * len(suite.UNITS)}

    names = [f"f-6-gauss-a0.1-s{seed}" for seed in range(4)]
    f_low = dict.fromkeys(names, 0.0)
    alone = [run(p, "kovalin", 0.0005) for p in names]
    with_peer = alone + [run(p, "peer", -0.5) for p in names]
    assert suite.profiles(alone, ["kovalin"], f_low)[0] == suite.profiles(with_peer, ["kovalin"], f_low)[0]
    assert suite.profiles(alone, ["kovalin"], f_low)[0][1e-3]["kovalin"] == [1.0] * len(suite.UNITS)
    assert suite.below_f_low(with_peer, f_low) == names
    # A problem the table lacks is reported by no one.
    assert len(suite.profiles(alone, ["kovalin"], dict.fromkeys(names[:3], 0.0))[1]) == 3


def test_every_problem_the_suite_runs_has_its_fixed_f_low():
    table = json.loads(rp.F_LOW_TABLE.read_text())
    names = {p.name for p in rp.problems(range(4), dimensions=(2, 6, 10, 20))}
    assert names <= set(table)
    import risk_reference

    setters = {label for label, _ in risk_reference.REFERENCE + risk_reference.FIRST_CHOICES} | {"analytic"}
    assert all(math.isfinite(value) and setter in setters for value, setter in table.values())


@pytest.mark.parametrize("function", ["sphere", "ellipsoid", "bent_cigar", "linear_slope"])
def test_the_analytic_optimum_has_the_least_risk(function):
    import risk_reference

    problem = rp.Problem(function, 6, "t10", 0.1, 1)
    best = risk_reference.analytic_optimum(problem)
    lower, upper = problem.box()
    # Common perturbations (the truth's own stream), so that only x differs.
    risk = problem.truth(best, samples=20_000)
    generator = np.random.default_rng(5)
    for _ in range(10):
        moved = np.clip(best + 0.3 * problem.sigma() * generator.standard_normal(6), lower, upper)
        assert problem.truth(moved, samples=20_000) > risk
    assert risk_reference.analytic_optimum(rp.Problem("levy", 6, "gauss", 0.1, 1)) is None


def test_every_solver_tries_as_many_settings_and_one_rule_chooses():
    import risk_tuning

    assert {len(texts) for texts in risk_tuning.GRIDS.values()} == {12}
    assert all(len(set(texts)) == 12 for texts in risk_tuning.GRIDS.values())
    # The grid holds what minimize does by default.
    from kovalin import _options, _setup

    assert risk_tuning.KOVALIN_DEFAULTS in risk_tuning.GRIDS["kovalin"]
    assert risk_tuning.KOVALIN_DEFAULTS.startswith(f"n_samples={_options.POPULATION_SAMPLES},popsize="
                                                   f"{_setup.POPULATION_FACTOR},")
    grid = risk_tuning.GRIDS["powell"]
    areas = {risk_tuning.label("powell", text): {0.1: 0.5, 1e-3: 0.1} for text in grid}
    areas[risk_tuning.label("powell", grid[3])] = {0.1: 0.4, 1e-3: 0.3}  # the largest sum, not the largest 0.1 area
    areas[risk_tuning.label("powell", grid[7])] = {0.1: 0.3, 1e-3: 0.4}  # a tie: the first listed wins
    assert risk_tuning.choose({"powell": areas}) == {"powell": grid[3]}
    del areas[risk_tuning.label("powell", grid[0])]
    assert risk_tuning.choose({"powell": areas}) == {}  # a grid not run in full chooses nothing
    chosen = risk_tuning.chosen_settings()
    assert chosen and all(text in risk_tuning.GRIDS[solver] for solver, text in chosen.items())


@pytest.mark.parametrize("peer, options, library, given", [
    ("cma", {"popsize": 2}, "cma.CMAEvolutionStrategy", lambda a, k: a[2]["popsize"] == 2 * (4 + int(3 * np.log(6)))),
    ("cma", {}, "cma.CMAEvolutionStrategy", lambda a, k: "popsize" not in a[2]),
    ("nelder-mead", {"adaptive": 1}, "scipy.optimize.minimize", lambda a, k: k["options"]["adaptive"] is True),
    ("powell", {"step": 0.3}, "scipy.optimize.minimize",
     lambda a, k: np.array_equal(k["options"]["direc"], 0.3 * rs.initial_step(PROBLEM) * np.eye(6))),
    ("bobyqa", {"npt": "quadratic"}, "pybobyqa.solve", lambda a, k: k["npt"] == 28),
    ("bobyqa", {}, "pybobyqa.solve", lambda a, k: k["npt"] == 13),
])
def test_each_peer_gets_the_setting_it_is_tuned_on(monkeypatch, peer, options, library, given):
    module_name, attribute = library.rsplit(".", 1)
    module = pytest.importorskip(module_name)
    seen = []
    original = getattr(module, attribute)
    monkeypatch.setattr(module, attribute, lambda *a, **k: (seen.append((a, k)), original(*a, **k))[1])
    rs.run_peer(peer, PROBLEM, 600, [600], 1, 10, "saa", options)
    assert seen and given(*seen[0])


PROBLEM = rp.Problem("rosenbrock", 6, "gauss", 0.1, 1)
