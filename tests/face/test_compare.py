"""kovalin.compare, judged by bit-identity to the specified function, and
its errors, seeds and threads."""
import dataclasses

import threading
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import _kovalin
import kovalin
from face_inputs import GOOD, samples
from support import same_floats

boot = _kovalin.paired_percentile_bootstrap_lci_fast
cvar_fast = _kovalin.lower_tail_cvar_empirical_fast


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


@pytest.mark.parametrize("call, error, message", [
    (lambda: kovalin.compare(np.where(np.eye(2, 50, 7) > 0, np.nan, GOOD), GOOD[0], alpha=0.1),
     ValueError, r"candidates holds nan at index \(0, 7\)"),
    (lambda: kovalin.compare(GOOD, np.where(np.arange(50) == 3, -np.inf, GOOD[0]), alpha=0.1),
     ValueError, "incumbent holds -inf at index 3"),
    (lambda: kovalin.compare(GOOD, GOOD[0, :40], alpha=0.1), ValueError, "must be paired"),
    (lambda: kovalin.compare(GOOD[:0], GOOD[0], alpha=0.1), ValueError, "must not be empty"),
    (lambda: kovalin.compare(GOOD[:, :0], GOOD[0, :0], alpha=0.1), ValueError, "must not be empty"),
    (lambda: kovalin.compare(np.float64(1.0), GOOD[0], alpha=0.1), ValueError, "at least one dimension"),
    (lambda: kovalin.compare(np.stack([GOOD] * 2), np.ones((3, 50)), alpha=0.1), ValueError,
     "do not broadcast"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, axis=2), np.exceptions.AxisError, "axis"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, axis=1.0), TypeError, "axis must be an int"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, distribution="no"), TypeError,
     "distribution must be a bool, not str"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=True), TypeError, "alpha must be a real number, not bool"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1j), TypeError, "alpha must be a real number"),
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=np.array([0.1])), TypeError, "alpha must be a real number"),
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
    (lambda: kovalin.compare(GOOD, GOOD[0], alpha=0.1, rng=-1), ValueError, "^rng: "),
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


def replay(candidates, incumbent, result, level=None):
    """Each row through the specified function, with its group's seed."""
    seeds = np.broadcast_to(np.asarray(result.seed, dtype=np.uint64), np.shape(result.lci)[:-1])
    c = np.broadcast_to(candidates, seeds.shape + candidates.shape[-2:])
    p = np.broadcast_to(incumbent, seeds.shape + incumbent.shape[-1:])
    eta = result.eta if level is None else level
    return np.array([[boot(np.ascontiguousarray(row), np.ascontiguousarray(p[g]), result.alpha, eta,
                           result.n_resamples, int(seeds[g]))[0] for row in c[g]]
                     for g in np.ndindex(seeds.shape)]).reshape(np.shape(result.lci))


@pytest.mark.parametrize("c_shape, p_shape", [((5, 80), (80,)), ((3, 4, 80), (3, 80)), ((4, 80), (3, 80)),
                                              ((2, 1, 4, 80), (3, 80))],
                         ids=["one group", "groups", "shared candidates", "broadcast"])
def test_groups_replay_row_by_row_with_their_seeds(c_shape, p_shape):
    rng = np.random.default_rng(11)
    c, p = rng.standard_normal(c_shape), rng.standard_normal(p_shape)
    result = kovalin.compare(c, p, alpha=0.15, eta=0.1, n_resamples=300, rng=5)
    leading = np.broadcast_shapes(c_shape[:-2], p_shape[:-1])
    assert result.lci.shape == leading + (c_shape[-2],) and np.shape(result.seed) == leading
    assert same_floats(result.lci, replay(c, p, result))
    assert same_floats(result.uci, replay(c, p, result, level=1 - result.eta))
    cvars = kovalin.cvar(np.broadcast_to(c, leading + c_shape[-2:]), 0.15)
    assert same_floats(result.cvar, cvars)
    assert same_floats(result.estimate, cvars - np.asarray(result.incumbent_cvar)[..., None])


def test_a_group_given_its_own_rng_replays_a_call_of_its_own():
    rng = np.random.default_rng(12)
    c, p = rng.standard_normal((3, 4, 60)), rng.standard_normal((3, 60))
    together = kovalin.compare(c, p, alpha=0.2, n_resamples=200, rng=[7, np.random.SeedSequence(8), 9])
    for g, r in enumerate([7, np.random.SeedSequence(8), 9]):
        alone = kovalin.compare(c[g], p[g], alpha=0.2, n_resamples=200, rng=r)
        assert alone.seed == int(together.seed[g]) == kovalin.base_seed(r)
        assert same_floats(together.lci[g], alone.lci) and same_floats(together.uci[g], alone.uci)


@pytest.mark.parametrize("n_resamples", [1_500_000, 2_500_000])  # two groups' differences at once, then one
def test_groups_too_large_to_share_a_job_replay_too(n_resamples):
    rng = np.random.default_rng(14)
    c, p = rng.standard_normal((3, 1, 8)), rng.standard_normal((3, 8))
    together = kovalin.compare(c, p, alpha=0.5, n_resamples=n_resamples, rng=[1, 2, 3])
    for g in range(3):
        alone = kovalin.compare(c[g], p[g], alpha=0.5, n_resamples=n_resamples, rng=g + 1)
        assert same_floats(together.lci[g], alone.lci) and same_floats(together.standard_error[g],
                                                                       alone.standard_error)


def test_samples_along_another_axis_and_the_figures_users_compute():
    rng = np.random.default_rng(13)
    p = rng.standard_normal(500)
    values = p[:, None] + rng.normal(0.05, 0.3, (500, 6))  # sample-major, as an objective returns them
    by_rows = kovalin.compare(values.T, p, alpha=0.1, n_resamples=700, rng=3, distribution=True)
    by_axis = kovalin.compare(values, p, alpha=0.1, n_resamples=700, rng=3, distribution=True, axis=0)
    for field in ("lci", "uci", "estimate", "standard_error", "cvar", "distribution"):
        assert same_floats(getattr(by_axis, field), getattr(by_rows, field)), field
    kept_off = kovalin.compare(values, p, alpha=0.1, n_resamples=700, rng=3, axis=0)
    assert same_floats(kept_off.standard_error, by_axis.standard_error)  # the same sums, kept or not
    assert np.allclose(by_axis.standard_error, by_axis.distribution.std(axis=1, ddof=1), rtol=1e-12)
    assert (by_axis.alpha, by_axis.eta, by_axis.n_resamples) == (0.1, 0.05, 700)
    low, high = by_axis.interval(0.8)
    assert same_floats(low, replay(values.T, p, by_axis, level=0.09999999999999998))
    assert same_floats(high, replay(values.T, p, by_axis, level=0.9))
    assert by_axis.interval() == (by_axis.lci, by_axis.uci)
    with pytest.raises(ValueError, match="distribution=True"):
        kept_off.interval(0.8)


@pytest.mark.parametrize("alpha", [Fraction(1, 10), Decimal("0.1"), np.array(0.1), np.float32(0.1)])
def test_alpha_is_taken_as_float_takes_it(alpha):
    c, p = GOOD, GOOD[0]
    assert same_floats(kovalin.compare(c, p, alpha=alpha, n_resamples=50, rng=1).lci,
                       kovalin.compare(c, p, alpha=float(alpha), n_resamples=50, rng=1).lci)
    assert same_floats(kovalin.cvar(c, alpha), kovalin.cvar(c, float(alpha)))


def test_the_interval_at_the_calls_own_level_is_its_limits():
    rng = np.random.default_rng(8)
    for eta in (0.05, 0.1, 0.025):
        c = kovalin.compare(rng.standard_normal((3, 200)), rng.standard_normal(200), alpha=0.1, eta=eta,
                            n_resamples=500, rng=1, distribution=True)
        low, high = c.interval(1.0 - 2.0 * eta)
        assert same_floats(low, c.lci) and same_floats(high, c.uci)


def test_one_rng_per_group_or_one_for_all():
    rng = np.random.default_rng(9)
    candidates, incumbents = rng.standard_normal((4, 2, 100)), rng.standard_normal((4, 100))
    with pytest.raises(ValueError, match="one rng per group"):
        kovalin.compare(candidates, incumbents, alpha=0.1, rng=[1, 2, 3])
    assert kovalin.compare(candidates, incumbents, alpha=0.1, rng=[1, 2, 3, 4]).seed.shape == (4,)
