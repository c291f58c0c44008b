"""Scenarios from a simulation: a controller tuned for the plants it may meet.

A PD controller (gains kp, kd) positions a mass on a spring and damper
against a step load. The plant is not known exactly: its mass, stiffness,
damping and the load are lognormal about their nominal values, a scenario
each. The cost of a design in a scenario is the simulated run's integrated
squared error plus its control effort, plus a penalty on overshooting the
target by more than 5 % (the design's limit), and a run that goes
unstable costs its (large) error. The gains are chosen to minimise the upper-tail CVaR
(alpha = 0.1) of that cost over the plants: the tuning that is good for the
worst tenth of them, not for the nominal plant alone. The answer is checked
with kovalin.risk against the gains tuned for the nominal plant, on one
common set of fresh plants.

    python examples/controller_scenarios.py [--evaluations N] [--seed S]
"""

from __future__ import annotations

import argparse

import numpy as np
import numpy.typing as npt

import kovalin
from _cli import positive

FloatArray = npt.NDArray[np.float64]
NOMINAL = np.array([1.0, 4.0, 0.4, 1.0])  # mass, stiffness, damping, load
SPREAD = np.array([0.3, 0.3, 0.5, 0.3])  # their lognormal scales
STEPS, DT = 400, 0.01  # a 4 s run


def plants(generator: np.random.Generator, n: int) -> FloatArray:
    """n plants: mass, stiffness, damping and load, lognormal about nominal."""
    return np.asarray(NOMINAL * np.exp(SPREAD * generator.standard_normal((n, 4))), dtype=np.float64)


def cost(gains: FloatArray, plant: FloatArray) -> FloatArray:
    """Each row's cost: gains (N, 2) against the plants (N, 4) beside them,
    simulated together (semi-implicit Euler), the target position 1."""
    kp, kd = gains[:, 0], gains[:, 1]
    mass, stiffness, damping, load = plant.T
    position, velocity = np.zeros(len(gains)), np.zeros(len(gains))
    error_sum, effort_sum, highest = np.zeros(len(gains)), np.zeros(len(gains)), np.zeros(len(gains))
    for _ in range(STEPS):
        error = 1.0 - position
        force = kp * error - kd * velocity
        velocity = velocity + DT * (force - stiffness * position - damping * velocity - load) / mass
        position = np.clip(position + DT * velocity, -1e3, 1e3)  # an unstable run saturates
        error_sum += DT * error * error
        effort_sum += DT * 1e-3 * force * force
        highest = np.maximum(highest, position)
    overshoot = 20.0 * np.maximum(highest - 1.05, 0.0)
    return np.asarray(error_sum + np.minimum(effort_sum, 1e6) + overshoot, dtype=np.float64)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--evaluations", type=positive, default=200_000, help="the search's budget")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    box = [(0.0, 200.0), (0.0, 40.0)]
    start = np.array([20.0, 4.0])
    nominal = kovalin.minimize(lambda g: cost(g, np.tile(NOMINAL, (len(g), 1))), start, perturbation=0.0,
                               bounds=box, rng=args.seed, n_samples=2, max_evaluations=args.evaluations // 4)
    robust = kovalin.minimize(cost, start, scenarios=plants, bounds=box, rng=args.seed,
                              max_evaluations=args.evaluations)
    check = kovalin.risk(cost, [nominal.x, robust.x], scenarios=plants, n_samples=20_000, rng=args.seed + 1)
    assert check.differences is not None and check.difference_limits is not None  # two points
    print(f"tuned for the nominal plant: gains {np.round(nominal.x, 2)}, CVaR over the plants {check.fun[0]:.4f}")
    print(f"tuned for the plants' worst tenth: gains {np.round(robust.x, 2)}, CVaR {check.fun[1]:.4f}")
    low, high = check.difference_limits[1]
    print(f"difference: {check.differences[1]:.4f} (95 % limits {low:.4f} to {high:.4f})")


if __name__ == "__main__":
    main()
