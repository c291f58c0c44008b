"""kovalin.minimize gives the same bits under every BLAS setting: the
digests of tests/search_digests.py, computed in child interpreters with
the BLAS's thread count and core type varied, against the digests
committed in data/search_digests.json (which both CI interpreters, with
NumPy 1.26 and NumPy 2, check)."""
import json
import sys
from pathlib import Path

import pytest

from support import run_python

HERE = Path(__file__).parents[1]  # tests/, with the digests and their data


@pytest.mark.parametrize("environment", [
    {"OMP_NUM_THREADS": "1"}, {"OMP_NUM_THREADS": "4"}, {"OMP_NUM_THREADS": "15"},
    {"OPENBLAS_CORETYPE": "Prescott"}, {"OPENBLAS_CORETYPE": "Haswell", "KOVALIN_NUM_THREADS": "2"},
], ids=lambda e: ", ".join(f"{k}={v}" for k, v in e.items()))
def test_the_search_has_the_committed_bits(environment):
    code = f"""
    import runpy, sys
    sys.argv = ["search_digests.py"]
    runpy.run_path({str(HERE / "search_digests.py")!r}, run_name="__main__")
    """
    found = json.loads(run_python(code, timeout=300, **environment).stdout)
    assert found == json.loads((HERE / "data" / "search_digests.json").read_text())


if __name__ == "__main__":
    sys.exit(pytest.main([__file__]))
