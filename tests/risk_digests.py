"""The digests of every risk-suite problem's rotation and start (the draws a
function and seed share at each dimension), for the seeds the suite runs:
test_risk_suite.py compares them with data/risk_problem_digests.json, so
that a change of the draws shows.

    python tests/risk_digests.py --write    # rewrite the committed file
"""
import hashlib
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent.parent / "bench"))
import risk_problems as rp  # noqa: E402

COMMITTED = Path(__file__).parent / "data" / "risk_problem_digests.json"
SEEDS = range(8)


def digests():
    out = {}
    for name, (_, _, _, dims, _) in rp.FUNCTIONS.items():
        for d in dims:
            for seed in SEEDS:
                rotation, x0 = rp.Problem(name, d, "gauss", 0.1, seed)._draws()
                out[f"{name}-{d}-s{seed}"] = hashlib.sha256(rotation.tobytes() + x0.tobytes()).hexdigest()[:16]
    return out


if __name__ == "__main__":
    found = digests()
    if sys.argv[1:] == ["--write"]:
        COMMITTED.write_text(json.dumps(found, indent=0, sort_keys=True) + "\n")
    print(len(found), "problems")
