"""Comparing many candidate directions on a Dask cluster.

Each step of a search (an incumbent and its candidate directions) is one
task, which weighs all the step's candidates in one kovalin.compare call.
Results are bit-identical to running the same steps in one process: each
comparison depends only on its data and its seed, never on where it runs or
on how many threads its worker has.

    python examples/dask_directions.py                      # a LocalCluster of worker processes
    python examples/dask_directions.py tcp://host:8786      # an existing scheduler

It needs Dask's distributed: pip install distributed (or pip install '.[dask]').

Dask's nanny starts worker processes with OMP_NUM_THREADS=1, which kovalin's
pool follows (unless KOVALIN_NUM_THREADS says otherwise), so several workers
on one machine do not oversubscribe it.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import numpy.typing as npt

import kovalin

FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True)
class Decision:
    step: int
    candidate: int
    cvar: float
    lci: float
    pool_threads: int  # kovalin's worker threads in the process that ran it


def pool_threads() -> int:
    """The number of kovalin worker threads in this process."""
    count = 0
    for task in Path("/proc/self/task").iterdir():
        try:
            count += Path(task, "comm").read_text().startswith("kovalin-pool")
        except (FileNotFoundError, ProcessLookupError):  # a thread that ended meanwhile (before or after open)
            pass
    return count


def compare_step(step: int, incumbent: FloatArray, candidates: FloatArray, alpha: float, eta: float,
                 n_bootstrap: int, seed: int) -> list[Decision]:
    """All of one step's candidates (one column each) against its incumbent, in one call."""
    result = kovalin.compare(candidates, incumbent, alpha=alpha, eta=eta, n_resamples=n_bootstrap, rng=seed,
                             axis=0)
    threads = pool_threads()
    return [Decision(step, i, float(result.cvar[i]), float(result.lci[i]), threads)
            for i in range(candidates.shape[1])]


def make_problem(n_candidates: int, n_samples: int, seed: int) -> tuple[FloatArray, FloatArray]:
    """Improvements of an incumbent and of random candidate directions on a
    noisy quadratic, all probed with the same noise (paired samples): the
    incumbent's (n_samples,) and the candidates' (n_samples, n_candidates),
    sample-major as the points come."""
    rng = np.random.default_rng(seed)
    d = 8
    x0, x_star = np.zeros(d), rng.standard_normal(d)
    directions = rng.standard_normal((n_candidates + 1, d))
    directions[0] = x_star + rng.standard_normal(d)  # the incumbent: roughly towards the optimum
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    steps = rng.lognormal(np.log(0.3), 0.5, n_samples)
    env = rng.normal(0.0, 0.1, (n_samples, d))
    points = kovalin.generate_batched_points_fast(x0, directions, steps, env)
    loss = ((points - x_star) ** 2).sum(axis=1).reshape(n_samples, n_candidates + 1)
    z = ((x0 - x_star) ** 2).sum() - loss
    return np.ascontiguousarray(z[:, 0]), np.ascontiguousarray(z[:, 1:])


def run(client: object | None, n_steps: int = 3, n_candidates: int = 24, n_samples: int = 2000,
        alpha: float = 0.1, eta: float = 0.05, n_bootstrap: int = 1000, seed: int = 7) -> list[Decision]:
    """Every step's decisions, on `client`'s cluster, or in this process for None."""
    # Neighbouring seeds give independent comparisons (rng= as in NumPy).
    problems = [make_problem(n_candidates, n_samples, seed + step) for step in range(n_steps)]
    if client is None:
        steps = [compare_step(step, incumbent, candidates, alpha, eta, n_bootstrap, seed + step)
                 for step, (incumbent, candidates) in enumerate(problems)]
    else:
        from distributed import Client

        assert isinstance(client, Client)
        futures = [client.submit(compare_step, step, incumbent, candidates, alpha, eta, n_bootstrap,
                                 seed + step, pure=False)
                   for step, (incumbent, candidates) in enumerate(problems)]
        steps = client.gather(futures)
    return [decision for step in steps for decision in step]


def main() -> None:
    from _cli import cluster_arguments, cluster_client, positive  # here: Dask workers import this module alone

    parser = cluster_arguments(__doc__.splitlines()[0])
    parser.add_argument("--steps", type=positive, default=3, help="search steps, one task each")
    parser.add_argument("--candidates", type=positive, default=24, help="candidate directions per step")
    args = parser.parse_args()
    client = cluster_client(parser, args)
    with client:
        results = run(client, n_steps=args.steps, n_candidates=args.candidates)
    print(f"{args.steps} steps of {args.candidates} candidates each, one task per step, on "
          f"{args.scheduler or 'a LocalCluster'}")
    print(f"{'step':>4}{'candidate':>10}{'CVaR':>10}{'LCI':>10}  decision")
    for step in range(args.steps):
        best = sorted((r for r in results if r.step == step), key=lambda r: r.lci, reverse=True)
        for r in best[:3]:
            print(f"{r.step:>4}{r.candidate:>10}{r.cvar:>10.4f}{r.lci:>10.4f}  "
                  f"{'accept' if r.lci > 0 else 'keep the incumbent'}")
    print(f"kovalin threads per worker process: {sorted({r.pool_threads for r in results})} "
          f"(this process would use {len(os.sched_getaffinity(0))})")


if __name__ == "__main__":
    main()
