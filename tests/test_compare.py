"""kovalin.compare and kovalin.cvar, judged by bit-identity to the specified
functions, and their errors, seeds and threads."""
import dataclasses
import sys
import threading

import numpy as np
import pytest

import _kovalin
import kovalin
from conftest import SANITIZED, same_floats
from support import answer_to_ctrl_c

boot = _kovalin.paired_percentile_bootstrap_lci_fast
cvar_fast = _kovalin.lower_tail_cvar_empirical_fast


def samples(kind, shape, seed):
    rng = np.random.default_rng(seed)
    if kind == "normal":
        return rng.standard_normal(shape)
    if kind == "ties":
        return rng.integers(-3, 4, shape).astype(np.float64)
    if kind == "zeros":  # where -0.0 and +0.0 land is part of the result
        return rng.choice([-0.0, 0.0, 1.0, -1.0], shape)
    raise ValueError(kind)


@pytest.mark.parametrize("threads", [1, None])
@pytest.mark.parametrize("m, n, b, alpha, eta, seed, kind", [
    (8, 400, 1000, 0.1, 0.05, 7, "normal"),
    (3, 1, 50, 0.5, 0.5, 0, "normal"),
    (5, 37, 333, 0.07, 0.0, 2**64 - 100, "ties"),      # seeds wrap around modulo 2**64
    (4, 64, 2500, 0.25, 1.0, 2**63, "zeros"),
    (1, 2000, 20, 1.0, 0.3, 12345, "normal"),
    (12, 9, 1, 0.3, 0.05, 5, "ties"),
])
def test_each_row_is_the_specified_bootstrap_bit_for_bit(m, n, b, alpha, eta, seed, kind, threads):
    candidates, incumbent = samples(kind, (m, n), seed % 1000), samples(kind, n, seed % 1000 + 1)
    before = kovalin.get_num_threads()
    try:
        if threads:
            kovalin.set_num_threads(threads)
        result = kovalin.compare(candidates, incumbent, alpha=alpha, eta=eta, n_resamples=b, rng=seed,
                                 distribution=True)
    finally:
        kovalin.set_num_threads(before)
    replayed = [boot(candidates[j], incumbent, alpha, eta, b, result.seed) for j in range(m)]
    assert same_floats(result.lci, [lci for lci, _ in replayed])
    assert same_floats(result.distribution, [d for _, d in replayed])
    assert np.array_equal(result.accept, result.lci > 0)
    assert same_floats(result.cvar, [cvar_fast(np.ascontiguousarray(c), alpha) for c in candidates])
    assert same_floats([result.incumbent_cvar], [cvar_fast(incumbent, alpha)])


def test_one_candidate_gives_scalars_and_the_result_is_immutable():
    rng = np.random.default_rng(3)
    c, p = rng.standard_normal(300), rng.standard_normal(300)
    one = kovalin.compare(c, p, alpha=0.2, rng=4, distribution=True)
    lci, d = boot(c, p, 0.2, 0.05, 2000, one.seed)
    assert type(one.lci) is float and type(one.accept) is bool and type(one.cvar) is float
    assert same_floats([one.lci], [lci]) and same_floats(one.distribution, d)
    assert kovalin.compare(c, p, alpha=0.2, rng=4).distribution is None
    many = kovalin.compare(np.stack([c, p]), p, alpha=0.2, rng=4)
    with pytest.raises(dataclasses.FrozenInstanceError):
        many.lci = None
    with pytest.raises(ValueError, match="read-only"):
        many.lci[0] = 1.0
    assert repr(many).startswith("Comparison(lci=array([") and f"seed={many.seed})" in repr(many)


def test_rng_follows_numpy():
    rng = np.random.default_rng(5)
    c, p = rng.standard_normal((2, 100)), rng.standard_normal(100)
    run = lambda r: kovalin.compare(c, p, alpha=0.1, n_resamples=200, rng=r)  # noqa: E731
    assert run(11).seed == run(11).seed == int(np.random.default_rng(11).integers(0, 2**64, dtype=np.uint64))
    assert run(11).seed != run(12).seed
    assert run(None).seed != run(None).seed  # fresh entropy
    assert run(np.random.SeedSequence(11)).seed == run(11).seed
    generator = np.random.default_rng(11)
    assert run(generator).seed == run(11).seed and run(generator).seed != run(11).seed  # it advances


@pytest.mark.parametrize("shape, axis", [((9, 400), 1), ((9, 400), 0), ((3, 4, 5), 1), ((3, 4, 5), -3),
                                         ((1,), 0), ((2, 0), 0), ((7, 1), -1)])
@pytest.mark.parametrize("kind", ["normal", "ties", "zeros"])
def test_cvar_along_an_axis_is_the_specified_cvar_of_each_slice(shape, axis, kind):
    x = samples(kind, shape, 1)
    got = kovalin.cvar(x, 0.3, axis=axis)
    moved = np.moveaxis(x, axis, -1)
    want = np.array([cvar_fast(np.ascontiguousarray(row), 0.3) for row in moved.reshape(-1, moved.shape[-1])])
    if x.ndim == 1:
        assert type(got) is float
    else:
        assert got.shape == moved.shape[:-1]
    assert same_floats(np.reshape(got, -1), want)


@pytest.mark.parametrize("convert", [
    lambda x: x.astype(np.float32), lambda x: x[:, ::-2], lambda x: np.asfortranarray(x),
    lambda x: np.round(x * 10).astype(np.int64), lambda x: x.tolist(),
], ids=["float32", "strided", "fortran", "int64", "list"])
def test_cvar_converts_real_inputs_as_the_specified_function_would_see_them(convert):
    x = convert(np.random.default_rng(2).standard_normal((5, 60)))
    want = [cvar_fast(np.ascontiguousarray(row, dtype=np.float64), 0.1) for row in np.asarray(x)]
    assert same_floats(kovalin.cvar(x, 0.1), want)


GOOD = np.random.default_rng(0).standard_normal((2, 50))


@pytest.mark.parametrize("call, error, message", [
    (lambda: kovalin.compare(np.where(np.eye(2, 50, 7) > 0, np.nan, GOOD), GOOD[0], alpha=0.1),
     ValueError, r"candidates holds nan at index \(0, 7\)"),
    (lambda: kovalin.compare(GOOD, np.where(np.arange(50) == 3, -np.inf, GOOD[0]), alpha=0.1),
     ValueError, "incumbent holds -inf at index 3"),
    (lambda: kovalin.compare(GOOD, GOOD[0, :40], alpha=0.1), ValueError, "must be paired"),
    (lambda: kovalin.compare(GOOD[:0], GOOD[0], alpha=0.1), ValueError, "must not be empty"),
    (lambda: kovalin.compare(GOOD[:, :0], GOOD[0, :0], alpha=0.1), ValueError, "must not be empty"),
    (lambda: kovalin.compare(GOOD[None], GOOD[0], alpha=0.1), ValueError, r"shape \(m, n\) or \(n,\)"),
    (lambda: kovalin.compare(GOOD, GOOD, alpha=0.1), ValueError, r"incumbent must have shape \(n,\)"),
    (lambda: kovalin.compare(GOOD + 1j, GOOD[0], alpha=0.1), TypeError, "real numbers, not complex128"),
    (lambda: kovalin.compare(GOOD.astype(object), GOOD[0], alpha=0.1), TypeError, "real numbers"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.0), ValueError, r"alpha must be in \(0, 1\]"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=1.5), ValueError, r"alpha must be in \(0, 1\]"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=float("nan")), ValueError, "alpha must be in"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha="0.1"), TypeError, "alpha must be a real number"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, eta=-0.01), ValueError, r"eta must be in \[0, 1\]"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, eta=float("nan")), ValueError, "eta must be in"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, n_resamples=0), ValueError, "at least 1, not 0"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, n_resamples=2**64 + 5), ValueError,
     r"n_resamples must be less than 2\*\*63, not 18446744073709551621"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, n_resamples=2**63), ValueError, r"less than 2\*\*63"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, n_resamples=2.0), TypeError, "must be an int"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, n_resamples=True), TypeError, "not bool"),
    (lambda: kovalin.compare(np.full((1, 8), 1e308), np.full(8, 1e308), alpha=1.0), ValueError,
     "overflow float64"),
    # One side's tail sum, a resample's, or a difference of tail means overflowing.
    (lambda: kovalin.compare(np.full((2, 100), 1.7e308), np.ones(100), alpha=1.0, n_resamples=10, rng=1),
     ValueError, "overflow float64"),
    (lambda: kovalin.compare(np.tile([1.7e308, -1.7e308], (1, 4)), np.zeros(8), alpha=1.0, n_resamples=50,
                             rng=1), ValueError, "overflow float64"),
    (lambda: kovalin.compare(np.full((1, 1), 1e308), np.full(1, -1e308), alpha=1.0, n_resamples=5, rng=1),
     ValueError, "overflow float64"),
    (lambda: kovalin.compare(np.ma.masked_less(GOOD, 0), GOOD[0], alpha=0.1), TypeError, "masked array"),
    (lambda: kovalin.compare(GOOD, np.ma.masked_less(GOOD[0], 0), alpha=0.1), TypeError,
     "incumbent is a masked array"),
    (lambda: kovalin.cvar(np.ma.masked_less(GOOD, 0), 0.5), TypeError, "samples is a masked array"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, rng=-1), ValueError, "^rng: "),
    (lambda: kovalin.cvar(np.array([[1.0, 2.0], [3.0, np.nan]]), 0.5, axis=0), ValueError,
     r"samples holds nan at index \(1, 1\)"),
    (lambda: kovalin.cvar(GOOD[:, :0], 0.5), ValueError, "no values along axis -1"),
    (lambda: kovalin.cvar(np.float64(1.0), 0.5), ValueError, "at least one dimension"),
    (lambda: kovalin.cvar(GOOD, 0.5, axis=2), np.exceptions.AxisError, "out of bounds"),
    (lambda: kovalin.cvar(GOOD, -0.5), ValueError, r"alpha must be in \(0, 1\]"),
    (lambda: kovalin.cvar(GOOD.astype(bool), 0.5), TypeError, "real numbers, not bool"),
])
def test_bad_input_is_a_clear_error_and_the_data_is_untouched(call, error, message):
    before = GOOD.copy()
    with pytest.raises(error, match=message):
        call()
    assert np.array_equal(GOOD, before) and GOOD.flags.writeable


def test_other_threads_run_while_it_computes_and_callers_mix():
    # The lock is released while the workers compute: a counting thread goes
    # on, and other callers of compare and of _kovalin (which keeps the lock)
    # finish with the same results.
    rng = np.random.default_rng(9)
    c, p = rng.standard_normal((8, 2000)), rng.standard_normal(2000)
    want = kovalin.compare(c, p, alpha=0.1, n_resamples=3000, rng=1)
    small = boot(c[0], p, 0.1, 0.05, 200, 3)
    counted, done, failures = [0], threading.Event(), []

    def count():
        while not done.is_set():
            counted[0] += 1

    def other_callers():
        for _ in range(20):
            if boot(c[0], p, 0.1, 0.05, 200, 3) != small:
                failures.append("boot")
            if not same_floats(kovalin.compare(c, p, alpha=0.1, n_resamples=300, rng=1).lci,
                               kovalin.compare(c, p, alpha=0.1, n_resamples=300, rng=1).lci):
                failures.append("compare")

    threads = [threading.Thread(target=count)] + [threading.Thread(target=other_callers) for _ in range(3)]
    for t in threads:
        t.start()
    start = counted[0]
    for _ in range(3):
        assert same_floats(kovalin.compare(c, p, alpha=0.1, n_resamples=3000, rng=1).lci, want.lci)
    progress = counted[0] - start
    done.set()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads), "deadlock"
    assert failures == [] and progress > 0


@pytest.mark.skipif(sys.platform != "linux", reason="signals as on Linux")
def test_ctrl_c_stops_a_long_compare():
    code = """
    import signal, numpy as np, kovalin
    signal.signal(signal.SIGINT, signal.default_int_handler)
    c, p = np.ones((8, 10000)), np.zeros(10000)
    print("ready", flush=True)
    try:
        kovalin.compare(c, p, alpha=0.1, n_resamples=10**6, rng=1)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    """
    line, latency, _ = answer_to_ctrl_c(code, 0.5)
    assert line == "KeyboardInterrupt"
    if not SANITIZED:
        assert latency < 0.5


def unaligned(shape):
    values = np.random.default_rng(8).standard_normal(int(np.prod(shape)))
    raw = bytearray(8 * values.size + 3)
    array = np.frombuffer(raw, dtype=np.float64, offset=3, count=values.size).reshape(shape)
    array[...] = values.reshape(shape)
    assert not array.flags.aligned
    return array


@pytest.mark.parametrize("shape, axis", [((60,), -1), ((3, 20), -1), ((3, 4, 5), -1), ((3, 20), 0),
                                         ((2, 1 << 15), -1)])
def test_cvar_takes_unaligned_data(shape, axis):
    samples = unaligned(shape)
    assert same_floats(np.atleast_1d(kovalin.cvar(samples, 0.5, axis=axis)),
                       np.atleast_1d(kovalin.cvar(samples.copy(), 0.5, axis=axis)))


def test_a_cvar_whose_tail_sum_overflows_is_infinite_as_the_specified_function_gives():
    samples = np.full(4, 1e308)
    assert kovalin.cvar(samples, 1.0) == cvar_fast(samples, 1.0) == np.inf
