"""The benchmark scripts stay runnable: each answers --help at once and
prints its table for a one-round --quick run, in the same Markdown form the
guide's tables take."""
import subprocess
import sys
from pathlib import Path

import pytest

from support import SANITIZED

BENCH = Path(__file__).parent.parent / "bench"
SCRIPTS = ["bench_bootstrap.py", "bench_ceiling.py", "bench_cma_reference.py", "bench_compare.py", "bench_cvar.py",
           "bench_free_threading.py", "bench_interrupt.py", "bench_minimize.py", "bench_points.py", "bench_risk_suite.py", "bench_search_scale.py"]

pytestmark = pytest.mark.skipif(SANITIZED, reason="timings, not correctness")


def run_bench(script, *args):
    return subprocess.run([sys.executable, str(BENCH / script), *args], capture_output=True, text=True,
                          timeout=600, cwd=BENCH.parent)


def test_every_script_is_listed():
    assert sorted(p.name for p in BENCH.glob("bench_*.py")) == SCRIPTS


@pytest.mark.parametrize("script", SCRIPTS)
def test_help_describes_the_script_and_runs_nothing(script):
    run = run_bench(script, "--help")
    assert run.returncode == 0, run.stderr
    assert "--quick" in run.stdout and "--rounds" in run.stdout and f"Run: python bench/{script}" in run.stdout


# What a script's quick round imports beyond kovalin and NumPy.
NEEDS = {"bench_bootstrap.py": "scipy", "bench_cma_reference.py": "cma", "bench_minimize.py": "scipy"}


@pytest.mark.parametrize("script", SCRIPTS)
def test_a_quick_round_prints_the_machine_the_figures_and_the_command(script):
    if script in NEEDS:
        pytest.importorskip(NEEDS[script])
    run = run_bench(script, "--quick", "--rounds", "1")
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert "usable CPUs" in lines[0] and lines[0].endswith("; 1 round")
    assert any(line.startswith("|---") or line.startswith("|:---") for line in lines) or "ceiling" in run.stdout
    assert lines[-1] == f"command: python bench/{script} --quick --rounds 1"


def test_rounds_must_be_positive():
    run = run_bench("bench_cvar.py", "--rounds", "0")
    assert run.returncode == 2 and "--rounds must be at least 1" in run.stderr
