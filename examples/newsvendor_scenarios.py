"""Scenarios with kovalin.minimize: a multi-product newsvendor.

Ten products are ordered before their demands are known. Ordering a unit
more than is sold costs its purchase price less the salvage; a unit short
costs the lost margin. Demands are lognormal and correlated (one common
market factor). The order quantities are chosen to minimise the upper-tail
CVaR (alpha = 0.1) of the total loss, once from the demand model itself (a
draw of scenarios) and once from a bank of 10^4 demand rows (historical
data). Both answers are checked with kovalin.risk against the exact
optimum on the bank: the Rockafellar-Uryasev linear programme, solved by
scipy's HiGHS.

    python examples/newsvendor_scenarios.py [--evaluations N] [--bank M] [--seed S]
"""

from __future__ import annotations

import argparse

import numpy as np
import numpy.typing as npt

import kovalin
from _cli import positive

FloatArray = npt.NDArray[np.float64]
ALPHA = 0.1
PRODUCTS = 10
OVER = np.linspace(0.5, 1.5, PRODUCTS)  # a unit too many
UNDER = np.linspace(4.0, 2.0, PRODUCTS)  # a unit too few
MEDIAN = np.linspace(20.0, 60.0, PRODUCTS)


def demands(generator: np.random.Generator, n: int) -> FloatArray:
    """n rows of demand: lognormal, correlated through a market factor."""
    market = generator.standard_normal((n, 1))
    own = generator.standard_normal((n, PRODUCTS))
    return np.asarray(MEDIAN * np.exp(0.25 * market + 0.3 * own), dtype=np.float64)


def loss(orders: FloatArray, demand: FloatArray) -> FloatArray:
    """Each row's loss: (N, 10) orders against the (N, 10) demands beside them."""
    return np.asarray((OVER * np.maximum(orders - demand, 0.0) + UNDER * np.maximum(demand - orders, 0.0)).sum(
        axis=1), dtype=np.float64)


def exact_optimum(bank: FloatArray) -> tuple[FloatArray, float]:
    """min over x of CVaR(loss(x, row)) on the bank, as the linear programme
    min t + sum(u) / (alpha M), u_i >= sum_j (OVER_j o_ij + UNDER_j s_ij) - t,
    o_ij >= x_j - D_ij, s_ij >= D_ij - x_j, all of u, o, s >= 0."""
    from scipy.optimize import linprog  # type: ignore[import-untyped]  # scipy ships no types
    from scipy.sparse import coo_matrix, hstack, identity, kron, vstack  # type: ignore[import-untyped]

    m, k = bank.shape
    # Variables: x (k), t (1), u (m), o (m k), s (m k).
    ones = np.ones((m, 1))
    x_block = kron(ones, identity(k))
    zeros_t = coo_matrix((m * k, 1))
    zeros_u = coo_matrix((m * k, m))
    overs = hstack([x_block, zeros_t, zeros_u, -identity(m * k), coo_matrix((m * k, m * k))])
    shorts = hstack([-x_block, zeros_t, zeros_u, coo_matrix((m * k, m * k)), -identity(m * k)])
    costs = hstack([coo_matrix((m, k)), -np.ones((m, 1)), -identity(m), kron(identity(m), OVER[None, :]),
                    kron(identity(m), UNDER[None, :])])
    upper = np.concatenate([bank.ravel(), -bank.ravel(), np.zeros(m)])
    objective = np.concatenate([np.zeros(k), [1.0], np.full(m, 1.0 / (ALPHA * m)), np.zeros(2 * m * k)])
    bounds = [(0.0, None)] * k + [(None, None)] + [(0.0, None)] * (m + 2 * m * k)
    found = linprog(objective, A_ub=vstack([overs, shorts, costs]).tocsr(), b_ub=upper, bounds=bounds,
                    method="highs")
    if not found.success:
        raise RuntimeError(f"the linear programme failed: {found.message}")
    return np.asarray(found.x[:k], dtype=np.float64), float(found.fun)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--evaluations", type=positive, default=1_000_000, help="each search's budget")
    parser.add_argument("--bank", type=positive, default=10_000, help="rows of the demand bank")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    bank = demands(np.random.default_rng(12345), args.bank)  # the "historical" rows
    box = [(0.0, 4.0 * m) for m in MEDIAN]
    x0 = MEDIAN.copy()

    # The user's own lines: two searches and one check.
    drawn = kovalin.minimize(loss, x0, scenarios=demands, bounds=box, rng=args.seed,
                             max_evaluations=args.evaluations)
    banked = kovalin.minimize(loss, x0, scenarios=bank, bounds=box, rng=args.seed,
                              max_evaluations=args.evaluations)
    optimum, lp_risk = exact_optimum(bank)
    check = kovalin.risk(loss, [optimum, drawn.x, banked.x], scenarios=bank, n_samples=len(bank), rng=0)
    assert check.differences is not None  # many points: their differences from the first

    print(f"exact optimum on the bank (HiGHS): CVaR {lp_risk:.4f}")
    for name, j in (("scenarios drawn from the model", 1), (f"a bank of {len(bank)} rows", 2)):
        gap = check.differences[j] / check.fun[0]
        print(f"minimize with {name}: CVaR on the bank {check.fun[j]:.4f}, {100 * gap:.2f} % above the optimum")
    print(f"(the check's own CVaR of the LP's answer: {check.fun[0]:.4f})")


if __name__ == "__main__":
    main()
