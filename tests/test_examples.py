import importlib.util
import os
import struct
import subprocess
import sys
from pathlib import Path

import pytest

from support import SANITIZED

ROOT = Path(__file__).parent.parent
EXAMPLES = ROOT / "examples"


def run_example(*args, check=True, timeout=300, **kwargs):
    return subprocess.run([sys.executable, str(EXAMPLES / args[0]), *args[1:]], capture_output=True,
                          text=True, check=check, timeout=timeout, **kwargs)


def test_compare_directions_prints_the_table():
    out = run_example("compare_directions.py", "--samples", "400", "--bootstrap", "200").stdout
    assert "accept (LCI > 0)" in out or "keep the incumbent" in out
    assert "(incumbent)" in out and "batch of points for two probes: shape (8, 6)" in out


def test_the_newsvendor_ends_near_the_exact_optimum_on_its_bank():
    pytest.importorskip("scipy")
    out = run_example("newsvendor_scenarios.py", "--evaluations", "100000", "--bank", "1000").stdout
    assert "exact optimum on the bank (HiGHS)" in out
    gaps = [float(line.split(", ")[-1].split(" %")[0]) for line in out.splitlines() if "above the optimum" in line]
    assert len(gaps) == 2 and all(0.0 <= gap < 3.0 for gap in gaps), out


def test_the_controller_tuned_for_its_plants_beats_the_nominal_tuning_on_them():
    out = run_example("controller_scenarios.py", "--evaluations", "60000").stdout
    line = next(line for line in out.splitlines() if line.startswith("difference:"))
    high = float(line.split(" to ")[1].rstrip(")"))
    assert high < 0, out  # the whole interval: the robust tuning's risk is lower


def test_compare_directions_plots_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    target = tmp_path / "differences.png"
    run_example("compare_directions.py", "--samples", "400", "--bootstrap", "200", "--plot", str(target))
    data = target.read_bytes()
    assert data.startswith(b"\x89PNG\r\n\x1a\n") and len(data) > 10_000


def test_the_quick_starts_search_ends_on_its_own_stopping_rule():
    out = run_example("minimize_search.py").stdout  # as scripts/quickstart.sh runs it
    assert "sigma stopped shrinking" in out or "fell below step_tolerance" in out, out


def test_minimize_search_runs_and_plots_a_png(tmp_path):
    pytest.importorskip("matplotlib")
    target = tmp_path / "run.png"
    out = run_example("minimize_search.py", "--budget", "40000", "--plot", str(target)).stdout
    assert "improvement over x0" in out and "evaluations: The next step would exceed max_evaluations." in out
    assert target.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    stochastic = run_example("minimize_search.py", "--budget", "20000", "--stochastic").stdout
    assert "lower confidence limit" in stochastic


@pytest.mark.skipif(SANITIZED, reason="mypy needs no sanitizer")
@pytest.mark.parametrize("args, message", [
    (["--alpha", "1.5"], "argument --alpha: 1.5 is not in (0, 1]"),
    (["--bootstrap", "0"], "argument --bootstrap: 0 is not at least 1"),
    (["--samples", "0"], "argument --samples: 0 is not at least 1"),
    (["--eta", "-0.1"], "argument --eta: -0.1 is not in [0, 1]"),
    pytest.param(["--plot", "/nonexistent/folder/out.png"], "--plot: cannot write /nonexistent/folder/out.png",
                 marks=pytest.mark.skipif(importlib.util.find_spec("matplotlib") is None,
                                          reason="--plot needs matplotlib (pip install matplotlib)")),
])
def test_compare_directions_rejects_bad_arguments_before_working(args, message):
    run = run_example("compare_directions.py", *args, check=False)
    assert run.returncode == 2 and message in run.stderr
    assert run.stdout == ""  # nothing was computed


@pytest.mark.parametrize("script, args, message", [
    ("dask_directions.py", ["--workers", "0"], "argument --workers: 0 is not at least 1"),
    ("dask_directions.py", ["--candidates", "0"], "argument --candidates: 0 is not at least 1"),
    ("dask_directions.py", ["--candidates", "-1"], "argument --candidates: -1 is not at least 1"),
    ("dask_directions.py", ["--steps", "x"], "argument --steps: x is not an integer"),
    ("dask_search.py", ["--restarts", "0"], "argument --restarts: 0 is not at least 1"),
    ("dask_search.py", ["--batch", "-5"], "argument --batch: -5 is not at least 1"),
])
def test_dask_examples_reject_bad_arguments_before_working(script, args, message):
    run = run_example(script, *args, check=False, timeout=60)
    assert run.returncode == 2 and message in run.stderr and run.stdout == ""


@pytest.mark.parametrize("script", ["dask_directions.py", "dask_search.py"])
def test_dask_examples_say_what_to_install_without_distributed(script):
    # As in an environment without Dask: the import of distributed fails.
    code = (f"import runpy, sys; sys.modules['distributed'] = None; sys.argv = [{script!r}]; "
            f"sys.path.insert(0, {str(EXAMPLES)!r}); "
            f"runpy.run_path({str(EXAMPLES / script)!r}, run_name='__main__')")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 2 and "pip install distributed" in run.stderr


@pytest.mark.parametrize("target", [["examples"], ["-p", "kovalin"]], ids=["examples", "package"])
def test_examples_and_the_package_type_check_strictly(target):
    pytest.importorskip("mypy")
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", *target], cwd=ROOT,
                         capture_output=True, text=True, timeout=300, env=dict(os.environ, MYPYPATH=str(ROOT / "src")))
    assert run.returncode == 0, run.stdout + run.stderr


def bits(results):
    return [(r.step, r.candidate, struct.pack(">dd", r.cvar, r.lci)) for r in results]


@pytest.mark.skipif(SANITIZED, reason="worker processes of their own")
@pytest.mark.parametrize("worker_env, expected_threads", [({}, 1), ({"KOVALIN_NUM_THREADS": "2"}, 2)])
def test_dask_comparisons_match_local_runs(worker_env, expected_threads):
    distributed = pytest.importorskip("distributed")
    sys.path.insert(0, str(EXAMPLES))
    try:
        import dask_directions
    finally:
        sys.path.remove(str(EXAMPLES))
    local = dask_directions.run(None, n_candidates=6, n_samples=500, n_bootstrap=300)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=":0",
                                  env=worker_env) as cluster, distributed.Client(cluster) as client:
        client.upload_file(str(EXAMPLES / "dask_directions.py"))
        remote = dask_directions.run(client, n_candidates=6, n_samples=500, n_bootstrap=300)
        omp = set(client.run(lambda: os.environ.get("OMP_NUM_THREADS")).values())
    assert bits(remote) == bits(local)
    assert omp == {"1"}  # what the nanny sets, and what the pool follows unless told otherwise
    assert {r.pool_threads for r in remote} == {expected_threads}


@pytest.mark.skipif(SANITIZED, reason="worker processes of their own")
def test_a_search_on_dask_has_the_bits_of_a_local_one():
    distributed = pytest.importorskip("distributed")
    sys.path.insert(0, str(EXAMPLES))
    try:
        import dask_search
    finally:
        sys.path.remove(str(EXAMPLES))
    local = dask_search.run(None, restarts=3, batch=None)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, dashboard_address=":0",
                                  ) as cluster, distributed.Client(cluster) as client:
        client.upload_file(str(EXAMPLES / "dask_search.py"))
        remote = dask_search.run(client.map, restarts=3, batch=700)
    assert [dask_search.bits(r) for r in remote] == [dask_search.bits(r) for r in local]
    assert len(remote[1].restarts) == 3 and remote[1].nfev_total > remote[0].nfev
    assert all(r.success for r in [local[0]] + local[1].restarts)  # each on its own rule, not the budget
