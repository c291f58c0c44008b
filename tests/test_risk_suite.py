"""The benchmark's problem suite: each test function has its known minimum
where the literature puts it, the heavy-tailed noise only where the risk is
finite, and a problem's truth and draws are fixed by its seed."""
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
