"""A risk-averse search with its evaluations on a Dask cluster.

One search sends each step's batch of points to the cluster in parts of
``--batch`` points (``workers=client.map``); a second runs ``--restarts``
searches from different starting points in one call, so that each round's
batch, and each task, carries all of them. Both end with the bits of the
same searches run in this process: a point's value depends on the point
alone, never on its part or its worker.

    python examples/dask_search.py                    # a LocalCluster of worker processes
    python examples/dask_search.py tcp://host:8786    # an existing scheduler

It needs Dask's distributed: pip install distributed (or pip install '.[dask]').

Sizing the parts: a task of b points costs b times the cost of a point, c,
plus a round trip r (about 1 to 30 ms on a LocalCluster or a network).
For 90 % of the cluster's time to go to fun, b >= 9 r / c; for the workers
to share a round evenly, a round's N points should give at least two or
three tasks per worker, b <= N / (3 W). When no b fits both (cheap points,
small steps), run more restarts at once, which multiplies N.
"""

from __future__ import annotations

import time
from typing import Any

import numpy as np
import numpy.typing as npt

import kovalin

FloatArray = npt.NDArray[np.float64]
D = 4
COST = 1e-5  # seconds a point


def simulate(points: FloatArray, cost: float = COST) -> FloatArray:
    """The model: a bowl with a cliff on one side of its minimum, at
    `cost` seconds a point (a wait, as for a simulation elsewhere)."""
    time.sleep(cost * len(points))
    bowl = np.sum((points - 1.0) ** 2, axis=1)
    return np.asarray(bowl + 5.0 * np.maximum(points[:, 0] - 1.05, 0.0), dtype=np.float64)


def starting_points(restarts: int) -> FloatArray:
    return np.random.default_rng(3).uniform(-1.0, 1.0, (restarts, D))


# A budget that every search ends within, on its own stopping rule.
SETTINGS: dict[str, Any] = dict(perturbation=0.05, alpha=0.2, max_evaluations=100_000, rng=11)


def run(map_: Any, restarts: int, batch: int | None) -> tuple[kovalin.SearchResult, kovalin.SearchResult]:
    """One search from the origin and `restarts` searches together, their
    points evaluated through `map_` (None: in this process)."""
    one = kovalin.minimize(simulate, np.zeros(D), workers=map_, batch_size=batch, **SETTINGS)
    many = kovalin.minimize(simulate, starting_points(restarts), workers=map_, batch_size=batch, **SETTINGS)
    return one, many


def bits(result: kovalin.SearchResult) -> bytes:
    runs = result.get("restarts", [result])
    return b"".join(r.x.tobytes() + np.float64(r.fun).tobytes() + np.asarray(r.history["cvar"]).tobytes()
                    for r in runs)


def main() -> None:
    from _cli import cluster_arguments, cluster_client, positive  # here: Dask workers import this module alone

    parser = cluster_arguments(__doc__.splitlines()[0])
    parser.add_argument("--restarts", type=positive, default=8, help="searches in the second call")
    parser.add_argument("--batch", type=positive, default=500, help="points per task")
    args = parser.parse_args()
    client = cluster_client(parser, args)

    start = time.perf_counter()
    local = run(None, args.restarts, None)
    local_time = time.perf_counter() - start
    with client:
        start = time.perf_counter()
        remote = run(client.map, args.restarts, args.batch)
        remote_time = time.perf_counter() - start
    where = args.scheduler or f"a LocalCluster of {args.workers} workers"
    print(f"on {where}, parts of {args.batch} points: {remote_time:.1f} s; in this process: {local_time:.1f} s")
    points = local[0].nfev + local[1].nfev_total
    print(f"  (fun waits {points * COST:.1f} s in all for its {points} points; each round on the cluster also pays "
          "a round trip per task, so with cheap points and small rounds the cluster can be the slower)")
    print(f"{'search':<26}{'risk (CVaR)':>12}{'improvement LCI':>17}{'evaluations, all':>18}  same bits as here")
    for name, here, there in [("one search", local[0], remote[0]),
                              (f"{args.restarts} restarts, the chosen", local[1], remote[1])]:
        total = there.get("nfev_total", there.nfev)
        print(f"{name:<26}{there.fun:>12.4f}{there.improvement_lci:>17.4f}{total:>18}  "
              f"{'yes' if bits(here) == bits(there) else 'NO'}")
    ended = [remote[0]] + remote[1].restarts
    print(f"  (each search has its own budget of {SETTINGS['max_evaluations']} evaluations; "
          f"{sum(r.success for r in ended)} of {len(ended)} ended on their own stopping rule; the restarts begin "
          f"at random points of [-1, 1]^{D}, the chosen one compared with the others on common samples)")


if __name__ == "__main__":
    main()
