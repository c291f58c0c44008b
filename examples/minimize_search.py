"""A risk-averse search with kovalin.minimize.

A design x is built with implementation noise: what is made is x + xi, xi
drawn from a Student-t distribution (10 degrees of freedom), and its cost
is a weighted quadratic of what is made, next to a cliff: beyond x[1] =
0.45 the cost jumps, just past the quadratic's own minimum at x[1] = 0.4.
The search minimises the upper-tail CVaR of the cost, the mean of the worst
alpha-fraction of the designs as made, so it keeps x[1] back from the edge;
it ends with a paired test of its result against the start. The default
method, a population search (CMA-ES on sample CVaRs with common random
numbers), does the searching. With --stochastic the cost is also measured with noise of its own,
drawn from the seeds the search passes beside the points, so that the
incumbent and its candidates share it (common random numbers).

    python examples/minimize_search.py [--plot run.png] [--budget N] [--stochastic]
"""

from __future__ import annotations

import argparse
import os

import numpy as np
import numpy.typing as npt

import kovalin
from _cli import positive

FloatArray = npt.NDArray[np.float64]


X_STAR = np.array([1.0, 0.4, -0.5, 0.2, 0.0, 0.3])
WEIGHTS = np.array([1.0, 3.0, 0.5, 2.0, 1.0, 0.8])


def cost(points: FloatArray) -> FloatArray:
    """The cost of each row of points: vectorised, (N, d) in, N out."""
    quadratic = ((points - X_STAR) ** 2 * WEIGHTS).sum(axis=1)
    cliff = 25.0 * np.maximum(points[:, 1] - 0.45, 0.0)
    return np.asarray(quadratic + cliff, dtype=np.float64)


def measured(points: FloatArray, sample_seeds: npt.NDArray[np.uint64]) -> FloatArray:
    """The cost as a noisy measurement: each point's noise comes from its
    sample's seed, the same for the incumbent and every candidate."""
    noise = np.array([np.random.default_rng(int(seed)).normal(0.0, 0.5) for seed in sample_seeds])
    return np.asarray(cost(points) + noise, dtype=np.float64)


def student_t(generator: np.random.Generator, n: int, d: int = 6) -> FloatArray:
    """The implementation noise: an (n, d) array drawn from `generator`."""
    return np.asarray(0.05 * generator.standard_t(10, size=(n, d)), dtype=np.float64)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--budget", type=positive, default=400_000, help="evaluations of the cost")
    parser.add_argument("--seed", type=int, default=2026, help="seed of the search")
    parser.add_argument("--stochastic", action="store_true", help="measure the cost with noise of its own")
    parser.add_argument("--progress", action="store_true", help="show a progress bar")
    parser.add_argument("--plot", metavar="FILE.png", help="draw the run (needs matplotlib)")
    args = parser.parse_args()
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.error("--plot needs matplotlib: pip install matplotlib (or pip install '.[plot]')")
        folder = os.path.dirname(os.path.abspath(args.plot))
        if not os.access(folder, os.W_OK):
            parser.error(f"--plot: cannot write {args.plot}")

    alpha = 0.1
    x0 = np.zeros(6)
    fun = measured if args.stochastic else cost
    result = kovalin.minimize(fun, x0, perturbation=student_t, alpha=alpha, max_evaluations=args.budget,
                              rng=args.seed, sample_seeds=args.stochastic, progress=args.progress)
    print(f"risk (CVaR at alpha = {alpha}) of x0 = 0: about {result.fun + result.improvement:.4f}")
    with np.printoptions(precision=4, suppress=True):
        print(f"x = {result.x} (the quadratic's minimum: {X_STAR}; the cliff at x[1] = 0.45)")
    print(f"risk of x: {result.fun:.4f}, bootstrap limits {result.fun_limits[0]:.4f} to {result.fun_limits[1]:.4f}")
    print(f"improvement over x0: {result.improvement:.4f}, lower confidence limit {result.improvement_lci:.4f}")
    print(f"{result.nit} generations, {result.nfev} evaluations: {result.message}")
    if args.plot:
        result.plot(args.plot, alpha=alpha)  # needs matplotlib
        print(f"the run drawn to {args.plot}")


if __name__ == "__main__":
    main()
