"""The package face: ``import kovalin``, faults that cross processes, thread
limits set the way scientific Python sets them."""
import concurrent.futures
import functools
import importlib.metadata
import multiprocessing
import os
import shutil
import subprocess
import time

import numpy as np
import pytest

import _kovalin
import kovalin
from support import SANITIZED, same_floats
from support import ROOT, run_python

NAN_SAMPLES = np.array([1.0, np.nan, 2.0])
FUNCTIONS = ["paired_percentile_bootstrap_lci_fast", "lower_tail_cvar_empirical_fast",
             "generate_batched_points_fast"]


def test_the_package_re_exports_the_module():
    assert kovalin.__version__ == importlib.metadata.version("kovalin")
    for name in FUNCTIONS:
        assert getattr(kovalin, name) is getattr(_kovalin, name)
    with pytest.raises(kovalin.NativeFault) as info:
        kovalin.lower_tail_cvar_empirical_fast(NAN_SAMPLES, 0.5)
    assert type(info.value) is kovalin.NativeFault
    assert kovalin.NativeFault.__module__ == "native_runtime"
    assert kovalin.NativeFault.__bases__ == (BaseException,)
    # _kovalin gains nothing from it.
    assert sorted(n for n in vars(_kovalin) if not n.startswith("__")) == sorted(FUNCTIONS)


def test_native_fault_is_there_before_any_fault():
    code = """
    import kovalin
    print(kovalin.NativeFault.__module__, kovalin.NativeFault.__name__)
    """
    assert run_python(code).stdout.split() == ["native_runtime", "NativeFault"]


def test_a_fault_pickles_into_a_fresh_interpreter():
    made = run_python("""
    import pickle, numpy as np, _kovalin
    try:
        _kovalin.lower_tail_cvar_empirical_fast(np.array([1.0, np.nan]), 0.5)
    except BaseException as e:
        print(pickle.dumps(e).hex())
    """).stdout.strip()
    # Neither kovalin nor _kovalin imported in the reader beforehand.
    read = run_python(f"""
    import pickle, sys
    e = pickle.loads(bytes.fromhex("{made}"))
    print(type(e).__module__, type(e).__name__, e.args, type(e).__bases__ == (BaseException,))
    """).stdout.strip()
    assert read == "native_runtime NativeFault ('bad optional access',) True"


def test_a_fault_in_a_process_pool_reaches_the_parent():
    task = functools.partial(kovalin.lower_tail_cvar_empirical_fast, NAN_SAMPLES, 0.5)
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        assert pool.submit(kovalin.lower_tail_cvar_empirical_fast, np.arange(4.0), 0.5).result(60) == 0.5
        start = time.monotonic()
        with pytest.raises(kovalin.NativeFault, match="bad optional access"):
            pool.submit(task).result(60)
        assert time.monotonic() - start < 10


@pytest.mark.skipif(SANITIZED, reason="Dask workers do not load the sanitizer runtime")
def test_a_fault_in_a_dask_task_reaches_the_client():
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as cluster, distributed.Client(cluster) as client:
        start = time.monotonic()
        future = client.submit(kovalin.lower_tail_cvar_empirical_fast, NAN_SAMPLES, 0.5, pure=False)
        fault = future.exception(timeout=30)
        assert type(fault) is kovalin.NativeFault and fault.args == ("bad optional access",)
        assert time.monotonic() - start < 10
        # future.result() cannot raise a BaseException (tornado's coroutines
        # catch only Exception): the guide's wrapper makes it an ordinary error.
        with pytest.raises(RuntimeError, match="bad optional access"):
            client.submit(native_fault_as_error, NAN_SAMPLES, pure=False).result(timeout=30)


def native_fault_as_error(samples):
    """The guide's wrapper for pool tasks: a NativeFault becomes an ordinary error."""
    try:
        return kovalin.lower_tail_cvar_empirical_fast(samples, 0.5)
    except kovalin.NativeFault as fault:
        raise RuntimeError(f"kovalin internal failure: {fault}") from None


def test_multiprocessing_pool_with_the_wrapper():
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        with pytest.raises(RuntimeError, match="bad optional access"):
            pool.apply(native_fault_as_error, (NAN_SAMPLES,))


def test_thread_count_settings():
    before = kovalin.get_num_threads()
    try:
        kovalin.set_num_threads(1)
        assert kovalin.get_num_threads() == 1
        for bad, error in [(0, ValueError), (-2, ValueError), (1.5, TypeError), (True, TypeError)]:
            with pytest.raises(error):
                kovalin.set_num_threads(bad)
        assert kovalin.get_num_threads() == 1
    finally:
        kovalin.set_num_threads(before)


def test_threadpoolctl_limits_cap_the_workers_and_keep_the_bits():
    pytest.importorskip("threadpoolctl")
    code = """
    import json, os, sys
    import numpy as np, kovalin
    from threadpoolctl import threadpool_info, threadpool_limits

    def listed():
        return [(i["num_threads"], i["version"]) for i in threadpool_info() if i["internal_api"] == "kovalin"]

    rng = np.random.default_rng(3)
    z, zp = rng.standard_normal(300), rng.standard_normal(300)
    x0, dirs, env = rng.standard_normal(5), rng.standard_normal((3, 5)), rng.standard_normal((400, 5))
    def results():
        lci, d = kovalin.paired_percentile_bootstrap_lci_fast(z, zp, 0.1, 0.05, 3000, 4)
        return [lci] + d + kovalin.generate_batched_points_fast(x0, dirs, np.ones(400), env).ravel().tolist()

    out = {"before": listed()}
    for limit in (1, 2):
        with threadpool_limits(limits=limit):
            out[f"inside {limit}"] = listed()
            out[f"bits {limit}"] = results()
            print("=== limit", limit, file=sys.stderr, flush=True)
            try:  # reports name the workers that ran
                kovalin.paired_percentile_bootstrap_lci_fast(np.full(200, np.nan), np.full(200, np.nan), 0.5, 0.5, 400)
            except kovalin.NativeFault:
                pass
    out["after"] = listed()
    out["bits none"] = results()
    print(json.dumps(out))
    """
    import json

    run = run_python(code, KOVALIN_NUM_THREADS="4")
    out = json.loads(run.stdout)
    version = kovalin.__version__
    assert out["before"] == [[4, version]] and out["after"] == [[4, version]]
    assert out["inside 1"] == [[1, version]] and out["inside 2"] == [[2, version]]
    assert same_floats(out["bits 1"], out["bits none"]) and same_floats(out["bits 2"], out["bits none"])
    for limit, part in zip((1, 2), run.stderr.split("=== limit ")[1:]):
        workers = {r.split("'")[1] for r in part.split("internal failure on thread ")[1:]}
        assert 1 <= len(workers) <= limit, part


def test_threadpoolctl_before_the_pool_exists():
    pytest.importorskip("threadpoolctl")
    code = """
    import numpy as np, kovalin
    from threadpoolctl import threadpool_limits
    with threadpool_limits(limits=1):  # nothing has run yet
        print(kovalin.get_num_threads())
        kovalin.paired_percentile_bootstrap_lci_fast(np.ones(10), np.ones(10), 0.5, 0.5, 100)
    print(kovalin.get_num_threads())
    """
    assert run_python(code, KOVALIN_NUM_THREADS="3").stdout.split() == ["1", "3"]


def test_thread_settings_report_the_pool_as_it_is():
    # One source of truth, the native pool: its size is read once, the cap
    # is process-wide, and above the size it grows the pool up to the CPUs.
    pytest.importorskip("threadpoolctl")
    code = """
    import os, threading, numpy as np, kovalin
    from threadpoolctl import threadpool_info
    before = kovalin.get_num_threads()  # the size the pool will have
    kovalin.paired_percentile_bootstrap_lci_fast(np.ones(10), np.ones(10), 0.5, 0.5, 100)
    os.environ["OMP_NUM_THREADS"] = "1"  # too late: the pool exists
    listed = [i["num_threads"] for i in threadpool_info() if i["internal_api"] == "kovalin"]
    kovalin.set_num_threads(1000)
    above = kovalin.get_num_threads()
    setter = threading.Thread(target=kovalin.set_num_threads, args=(2,))
    setter.start()
    setter.join()
    print(before, listed[0], above, kovalin.get_num_threads())
    """
    grown = str(max(3, len(os.sched_getaffinity(0))))
    assert run_python(code, KOVALIN_NUM_THREADS="3").stdout.split() == ["3", "3", grown, "2"]


@pytest.mark.parametrize("system", ["Darwin", "Windows"])
def test_a_build_for_another_system_says_at_once_that_it_needs_linux(tmp_path, system):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("no cmake to configure with")
    run = subprocess.run([cmake, "-S", str(ROOT), "-B", str(tmp_path), f"-DCMAKE_SYSTEM_NAME={system}"],
                         capture_output=True, text=True, timeout=60)
    said = " ".join(run.stderr.split())  # CMake wraps its messages
    assert run.returncode != 0
    assert "kovalin builds on Linux only" in said and f"this build is for {system}." in said
    assert "compiler" not in run.stdout  # before any compiler was tried
