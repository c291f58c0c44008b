import json
import math
import os
import textwrap

import numpy as np
import pytest

import _kovalin
from support import floats, from_hex, load_vectors, to_hex
from support import build_native, run_python

boot = _kovalin.paired_percentile_bootstrap_lci_fast
inf, nan = math.inf, math.nan
ONE_TO_TEN = np.arange(1.0, 11.0)
TEN_TO_ONE = ONE_TO_TEN[::-1].copy()


def hexes(values):
    return [to_hex(v) for v in values]


@pytest.mark.parametrize("case", load_vectors("bootstrap.jsonl"), ids=lambda c: f"n{len(c['z_c'])}-B{c['n_bootstrap']}")
def test_reference_vectors(case):
    z_c, z_p = floats(case["z_c"]), floats(case["z_cprime"])
    lci, differences = boot(z_c, z_p, from_hex(case["alpha"]), from_hex(case["eta"]), case["n_bootstrap"], seed=case["seed"])
    assert to_hex(lci) == case["lci"]
    assert hexes(differences) == case["differences"]


@pytest.mark.parametrize(
    "eta, lci",
    [(0.1, 0.0), (0.5, 1.5), (0.8, 1.8000000000000003), (1.0, 3.0), (-0.5, 0.0)],
)
def test_worked_example_1(eta, lci):
    result = boot(ONE_TO_TEN, TEN_TO_ONE, 0.2, eta, 5, 42)
    assert type(result) is tuple and len(result) == 2 and type(result[1]) is list
    assert result == (lci, [0.0, 0.0, 1.5, 1.5, 3.0])
    assert all(type(d) is float for d in result[1])


def test_worked_example_2_and_seeds():
    expected = [-0.6000000000000001, -0.20000000000000018, 0.19999999999999973, 3.0]
    assert boot(ONE_TO_TEN, TEN_TO_ONE, 0.5, 0.25, 4, 7) == (-0.30000000000000016, expected)
    default = boot(ONE_TO_TEN, TEN_TO_ONE, 0.2, 0.5, 5)
    assert boot(ONE_TO_TEN, TEN_TO_ONE, 0.2, 0.5, 5, None) == default
    assert boot(ONE_TO_TEN, TEN_TO_ONE, 0.2, 0.5, 5, seed=42) == default
    assert boot(ONE_TO_TEN, TEN_TO_ONE, 0.2, 0.5, 3, seed=2**64 - 1) == (-0.5, [-1.0, -0.5, -0.5])
    assert boot(z_c=ONE_TO_TEN, z_cprime=TEN_TO_ONE, alpha=0.2, eta=0.5, n_bootstrap=5, seed=np.uint64(42)) == default


@pytest.mark.parametrize(
    "z_c, z_p, alpha, eta, B, check",
    [
        (ONE_TO_TEN, ONE_TO_TEN, 0.3, 0.05, 50, lambda lci, d: hexes(d) == [to_hex(0.0)] * 50 and to_hex(lci) == to_hex(0.0)),
        (ONE_TO_TEN, TEN_TO_ONE, 0.2, 5.0, 1, lambda lci, d: len(d) == 1 and lci == d[0]),
        (ONE_TO_TEN, TEN_TO_ONE, 0.2, -3.0, 1, lambda lci, d: lci == d[0]),
        (ONE_TO_TEN, TEN_TO_ONE, 0.2, nan, 5, lambda lci, d: math.isnan(lci) and len(d) == 5),
        (ONE_TO_TEN, ONE_TO_TEN + 1.0, 1.0, 0.5, 5, lambda lci, d: d == [-1.0] * 5),  # whole-resample means
        (np.array([3.0]), np.array([1.25]), 0.5, 0.5, 7, lambda lci, d: d == [1.75] * 7),
        (ONE_TO_TEN, TEN_TO_ONE, 0.0, 0.5, 20, lambda lci, d: d == sorted(d)),
    ],
)
def test_edge_cases(z_c, z_p, alpha, eta, B, check):
    lci, d = boot(z_c, z_p, alpha, eta, B)
    assert check(lci, d)


def test_minima_when_alpha_is_not_positive():
    for alpha in (0.0, -1.0, nan):
        assert boot(ONE_TO_TEN, TEN_TO_ONE, alpha, 0.5, 9) == boot(ONE_TO_TEN, TEN_TO_ONE, 1e-9, 0.5, 9)


def test_undrawn_nan_has_no_effect():
    # The draws are fixed by the seed: some positions of 30 are left out of a
    # single replicate's 30 draws; a NaN there changes nothing.
    z = np.arange(1.0, 31.0)
    base = boot(z, z[::-1].copy(), 0.2, 0.1, 1, seed=5)
    for position in range(30):
        poisoned = z.copy()
        poisoned[position] = nan
        try:
            if boot(poisoned, z[::-1].copy(), 0.2, 0.1, 1, seed=5) == base:
                return
        except BaseException:  # noqa: BLE001 - drawn positions fault
            continue
    pytest.fail("every position was drawn")


@pytest.mark.parametrize(
    "args, message",
    [
        ((ONE_TO_TEN, TEN_TO_ONE, 0.2, 0.5, 0), "percentile position 9223372036854775808 is out of range for 0 bootstrap differences"),
        ((ONE_TO_TEN, TEN_TO_ONE, 0.2, 1.0000001, 5), "percentile position 5 is out of range for 5 bootstrap differences"),
        ((ONE_TO_TEN, TEN_TO_ONE, 0.2, inf, 2), "percentile position 18446744073709551615 is out of range for 2 bootstrap differences"),
        ((np.array([]), np.array([]), 0.2, 0.5, 3), "selection position 0 is out of range for a sequence of length 0"),
        ((np.array([]), np.array([]), 0.2, 0.0, 0), "percentile position 0 is out of range for 0 bootstrap differences"),
        ((ONE_TO_TEN, TEN_TO_ONE, 1.5, 0.5, 4), "selection position 14 is out of range for a sequence of length 10"),
        ((ONE_TO_TEN, TEN_TO_ONE, 0.2, 0.5, 2**60), "capacity overflow: 1152921504606846976 bootstrap differences cannot be stored"),
        ((np.array([inf]), np.array([inf]), 0.5, 0.5, 3), "bad optional access"),  # inf - inf in the sort
    ],
)
def test_faults(NativeFault, args, message):
    with pytest.raises(NativeFault) as info:
        boot(*args)
    assert str(info.value) == message


def test_eta_nan_with_one_nan_difference_needs_no_sort():
    lci, d = boot(np.array([inf]), np.array([inf]), 0.5, 0.5, 1)
    assert math.isnan(lci) and math.isnan(d[0])


def test_memory_error_when_the_differences_cannot_be_allocated():
    with pytest.raises(MemoryError):
        boot(ONE_TO_TEN, TEN_TO_ONE, 0.2, 0.5, 2**59)


@pytest.mark.parametrize(
    "z_c, z_p, exception, message",
    [
        (ONE_TO_TEN[:3], ONE_TO_TEN[:4], ValueError, "z_c and z_cprime must have the same length."),
        (ONE_TO_TEN[::2], ONE_TO_TEN[:3], TypeError, "The given array is not contiguous"),
        (ONE_TO_TEN[:5], ONE_TO_TEN[::2], TypeError, "The given array is not contiguous"),
    ],
)
def test_call_errors(z_c, z_p, exception, message):
    with pytest.raises(exception) as info:
        boot(z_c, z_p, 0.2, 0.5, 3)
    assert type(info.value) is exception and str(info.value) == message


def test_inputs_are_not_written(NativeFault):
    z = np.array([5.0, 1.0, nan, 2.0, 9.0] * 5)
    before = z.copy()
    with pytest.raises(NativeFault):
        boot(z, z, 0.3, 0.1, 40)
    np.testing.assert_array_equal(z, before)


RUN_ONE = textwrap.dedent(
    """
    import json, struct, sys
    import numpy as np, _kovalin
    rng = np.random.default_rng(11)
    z_c, z_p = rng.standard_normal(257), rng.standard_normal(257)
    lci, d = _kovalin.paired_percentile_bootstrap_lci_fast(z_c, z_p, 0.1, 0.05, 3000, 9)
    print(json.dumps([struct.pack(">d", x).hex() for x in [lci] + d]))
    """
)


def test_results_do_not_depend_on_the_thread_count():
    runs = [run_python(RUN_ONE, **settings).stdout for settings in
            ({"KOVALIN_NUM_THREADS": "1"}, {"KOVALIN_NUM_THREADS": "2"}, {"KOVALIN_NUM_THREADS": "7"},
             {"OMP_NUM_THREADS": "3"}, {})]
    assert len(json.loads(runs[0])) == 3001
    assert all(r == runs[0] for r in runs)


def test_fork_after_the_pool_has_run():
    code = textwrap.dedent(
        """
        import os, sys
        import numpy as np, _kovalin
        z = np.arange(1.0, 200.0)
        first = _kovalin.paired_percentile_bootstrap_lci_fast(z, z[::-1].copy(), 0.1, 0.1, 2000)
        pid = os.fork()
        if pid == 0:
            again = _kovalin.paired_percentile_bootstrap_lci_fast(z, z[::-1].copy(), 0.1, 0.1, 2000)
            os._exit(0 if again == first else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
        """
    )
    assert run_python(code, KOVALIN_NUM_THREADS="4").stdout.strip() == "0"


def test_fork_with_multiprocessing():
    code = textwrap.dedent(
        """
        import multiprocessing as mp
        import numpy as np, _kovalin
        def work(seed):
            z = np.arange(1.0, 100.0)
            return _kovalin.paired_percentile_bootstrap_lci_fast(z, np.sqrt(z), 0.2, 0.1, 500, seed)
        if __name__ == "__main__":
            local = [work(s) for s in range(4)]
            with mp.get_context("fork").Pool(2) as pool:
                print(pool.map(work, range(4)) == local)
        """
    )
    assert run_python(code).stdout.strip() == "True"


@pytest.fixture(scope="module")
def without_proc(tmp_path_factory):
    # After what is preloaded already (a sanitizer's runtime must come first).
    preloaded = os.environ.get("LD_PRELOAD", "")
    return {"LD_PRELOAD": f"{preloaded} {build_native('no_proc', tmp_path_factory)}".strip()}


@pytest.mark.parametrize("no_proc", [False, True], ids=["/proc mounted", "without /proc"])
def test_fault_in_a_worker_is_reported_by_that_worker(no_proc, request):
    environment = request.getfixturevalue("without_proc") if no_proc else {}
    code = textwrap.dedent(
        """
        import threading
        import numpy as np, _kovalin
        print(threading.get_native_id(), flush=True)
        z = np.arange(1.0, 50.0)
        z[::3] = np.nan
        try:
            _kovalin.paired_percentile_bootstrap_lci_fast(z, z, 0.2, 0.1, 64)
        except BaseException as e:
            print(type(e).__name__, e)
        """
    )
    run = run_python(code, KOVALIN_NUM_THREADS="3", **environment)
    caller, outcome = run.stdout.splitlines()
    assert outcome == "NativeFault bad optional access"
    assert "kovalin-pool-" in run.stderr
    assert f"(id {caller})" not in run.stderr


def test_native_fault_coming_back_through_python_is_resumed(NativeFault, capfd):
    class Reentrant:
        def __float__(self):
            _kovalin.lower_tail_cvar_empirical_fast(np.array([1.0, nan]), 0.5)
            return 0.5

    with pytest.raises(NativeFault) as info:
        boot(ONE_TO_TEN, TEN_TO_ONE, Reentrant(), 0.5, 3)
    assert type(info.value) is NativeFault
    assert str(info.value) == "bad optional access"
    err = capfd.readouterr().err
    assert "resuming an internal failure after a NativeFault was fetched from Python" in err
    assert "Python stack trace below:" in err
    assert "Traceback" in err and "__float__" in err
    assert err.count("internal failure on thread") == 1  # the resumed fault writes no second report
