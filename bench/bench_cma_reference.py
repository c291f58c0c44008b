"""The population search's CMA-ES against the cma package on noiseless
functions: the reference that its updates are CMA-ES's.

Run: python bench/bench_cma_reference.py [--quick] [--rounds RUNS]  (needs `pip install cma`)

Both run the tutorial's defaults from the same x0 and sigma0 (the cma
package with its own stopping rules off, so that only the target or the
budget ends a run; its default active covariance update, as ours): kovalin
through its deterministic entry (one sample, no perturbation). A run's
figure is the evaluations, counted in whole generations as the cma package
counts them, until a candidate reaches f <= 1e-8. The table gives both
medians over the successful runs, their ratio, and the successes out of the
runs (Rosenbrock's local optimum stalls some of both).
"""
import math
import statistics
from concurrent.futures import ProcessPoolExecutor

import numpy as np

from harness import footer, header, start, table

TARGET = 1e-8


def sphere(x):
    return np.sum(np.square(x), axis=-1)


def ellipsoid(x):
    d = x.shape[-1]
    return np.sum(10.0 ** (6.0 * np.arange(d) / max(d - 1, 1)) * np.square(x), axis=-1)


def rosenbrock(x):
    return np.sum(100.0 * np.square(x[..., 1:] - np.square(x[..., :-1])) + np.square(1.0 - x[..., :-1]), axis=-1)


FUNCTIONS = {"sphere": (sphere, 3.0, 1.0), "ellipsoid": (ellipsoid, 3.0, 1.0), "rosenbrock": (rosenbrock, 0.0, 0.5)}


def budget(d):
    return 2000 * d * d if d > 10 else 200_000


def run(case):
    name, d, seed, who = case
    fun, start, sigma = FUNCTIONS[name]
    x0 = np.full(d, start)
    if who == "kovalin":
        from kovalin._population import noiseless

        evaluations, _ = noiseless(fun, x0, sigma, budget(d), TARGET, seed)
        return evaluations
    import cma

    options = {"ftarget": TARGET, "maxfevals": budget(d), "seed": seed + 1, "verbose": -9, "tolfun": 0, "tolx": 0,
               "tolfunhist": 0, "tolflatfitness": math.inf, "tolstagnation": 10**12, "tolconditioncov": math.inf,
               "tolfacupx": math.inf, "tolupsigma": math.inf}
    es = cma.CMAEvolutionStrategy(x0, sigma, options)
    while not es.stop():
        points = es.ask()
        es.tell(points, [float(v) for v in fun(np.asarray(points))])
    return es.result.evaluations if es.result.fbest <= TARGET else None


def main():
    options = start(__doc__, lambda spec: None, default_rounds=25, quick="d = 10 only")
    runs = options.rounds
    dimensions = (10,) if options.quick else (10, 40)
    header(runs, f"{runs} runs of each solver per function and dimension.", timings=False)
    cases = [(name, d, seed, who) for name in FUNCTIONS for d in dimensions for seed in range(runs)
             for who in ("kovalin", "cma")]
    with ProcessPoolExecutor() as pool:
        outcome = dict(zip(cases, pool.map(run, cases)))
    rows = []
    for name in FUNCTIONS:
        for d in dimensions:
            medians, cells = {}, []
            for who in ("kovalin", "cma"):
                reached = [e for e in (outcome[(name, d, seed, who)] for seed in range(runs)) if e is not None]
                medians[who] = statistics.median(reached) if reached else math.nan
                cells.append(f"{medians[who]:.0f} ({len(reached)}/{runs})")
            rows.append([name, d, *cells, f"{medians['kovalin'] / medians['cma']:.3f}"])
    table(["function", "d", "kovalin median (successes)", "cma median (successes)", "ratio"], rows)
    footer()


if __name__ == "__main__":
    main()
