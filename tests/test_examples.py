import subprocess
import sys
from pathlib import Path

EXAMPLES = Path(__file__).parent.parent / "examples"


def test_compare_directions_runs():
    run = subprocess.run(
        [sys.executable, str(EXAMPLES / "compare_directions.py"), "--samples", "300", "--bootstrap", "200"],
        capture_output=True, text=True, check=True, timeout=120,
    )
    lines = run.stdout.splitlines()
    assert any("accept (LCI > 0)" in line or "keep the incumbent" in line for line in lines)
    assert "batch of points: shape (15, 4)" in run.stdout
