"""The benchmark's problem suite: each test function has its known minimum
where the literature puts it, the heavy-tailed noise only where the risk is
finite, and a problem's truth and draws are fixed by its seed."""
import json
import math
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent.parent / "bench"))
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
    sys.path.insert(0, str(Path(__file__).parent))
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
    best, difference, low, high, clusters = suite.area_difference(complete, "kovalin", ["a", "b"], 0.1)
    assert (clusters, difference, low, high) == (4, 0.5, 0.0, 0.5)
    _, difference, low, high, clusters = suite.area_difference(complete, "kovalin", ["a"], 0.1, by="function")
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
