"""The bits of a few searches, as SHA-256 digests: the same on every
machine, BLAS build and thread count, both NumPy generations and every
interpreter this package supports. test_search_bits.py runs this file in
child interpreters under varied settings and compares with the digests
committed in data/search_digests.json.

    python tests/search_digests.py            # print the digests (JSON)
    python tests/search_digests.py --write    # rewrite the committed file
"""
import hashlib
import json
import sys
from pathlib import Path

import numpy as np

import kovalin

COMMITTED = Path(__file__).parent / "data" / "search_digests.json"


def quartic(points):
    # Products and sums only, column by column: fun's own bits must not
    # depend on the machine either (NumPy's power, exp and log take other
    # last bits on AVX-512 than on AVX2).
    total = np.zeros(len(points))
    for j in range(points.shape[1]):
        column = points[:, j]
        square = column * column
        total = total + (square * square - 3.0 * square + 0.5 * column)
    return total


def exposed(points, scenarios):
    # A design's exposure to its scenario: quartic plus a product per coordinate.
    total = quartic(points)
    for j in range(points.shape[1]):
        total = total + points[:, j] * scenarios[:, j % scenarios.shape[1]]
    return total


BANK = np.random.default_rng(15).standard_normal((300, 2))

CASES = {
    "d = 4": dict(x0=np.zeros(4), perturbation=[0.1, 0.2, 0.1, 0.3], alpha=0.2, rng=7, max_evaluations=40_000,
                  method="direct"),
    "d = 100, 200 directions": dict(x0=np.full(100, 0.5), perturbation=0.05, directions=200, rng=8,
                                    max_evaluations=60_000, method="direct"),
    "near the faces": dict(x0=np.array([0.9, -0.95, 0.0]), perturbation=0.1, bounds=[(-1, 1)] * 3, rng=9,
                           max_evaluations=30_000, method="direct"),
    "restarts": dict(x0=np.linspace(-1, 1, 15).reshape(5, 3), perturbation=0.1, alpha=0.5, n_samples=40,
                     rng=10, max_evaluations=8_000, method="direct"),
    "population, d = 6": dict(x0=np.full(6, 1.5), perturbation=0.1, method="population", rng=11,
                              max_evaluations=30_000),
    "population, d = 60, bounds": dict(x0=np.full(60, 0.5), perturbation=0.05, bounds=[(-1, 1)] * 60,
                                       method="population", rng=12, max_evaluations=40_000),
    "population, restarts": dict(x0=np.linspace(-1, 1, 12).reshape(3, 4), perturbation=0.1, alpha=0.5,
                                 method="population", population=6, risk_every=3, rng=13,
                                 max_evaluations=10_000),
    "population, ipop": dict(x0=np.full(5, 0.5), perturbation=0.1, method="population", ipop=3, step_tolerance=0.05,
                             rng=14, max_evaluations=30_000),
    "population, a bank of scenarios": dict(fun=exposed, x0=np.full(4, 0.5), scenarios=BANK, method="population",
                                            rng=16, max_evaluations=30_000),
    "direct, drawn scenarios and perturbations": dict(
        fun=exposed, x0=np.zeros(3), perturbation=0.05, scenarios=lambda g, n: 0.5 * g.standard_normal((n, 2)),
        method="direct", rng=17, max_evaluations=20_000),
}


def digest(result):
    h = hashlib.sha256()
    for run in result.get("restarts", [result]):
        for key in ("x", "fun", "fun_limits", "improvement", "improvement_lci", "nit", "nfev", "step", "sigma",
                    "run_answers"):
            if key in run:
                h.update(np.asarray(run[key], dtype=np.float64).tobytes())
        for name in sorted(run.history):
            h.update(np.asarray(run.history[name], dtype=np.float64).tobytes())
    return h.hexdigest()


def digests():
    out = {}
    for name, options in CASES.items():
        options = dict(options)
        out[name] = digest(kovalin.minimize(options.pop("fun", quartic), options.pop("x0"), **options))
    return out


if __name__ == "__main__":
    found = digests()
    if sys.argv[1:] == ["--write"]:
        COMMITTED.write_text(json.dumps(found, indent=1, sort_keys=True) + "\n")
    print(json.dumps(found, sort_keys=True))
