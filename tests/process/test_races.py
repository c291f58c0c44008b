"""What compare and cvar check is what they compute on: the private copies,
taken after everything that can run Python code. A Generator subclass hits
the window between the seed's draw and the copy every time; other threads
writing the caller's arrays meanwhile are the bounded stress form."""
import re
import threading

import numpy as np
import pytest

import _kovalin
import kovalin
from support import same_floats

boot = _kovalin.paired_percentile_bootstrap_lci_fast


class Writing(np.random.Generator):
    """Writes `value` into `target` at `index` when the call draws its seed."""

    def __init__(self, target, index, value):
        super().__init__(np.random.PCG64(0))
        self.target, self.index, self.value = target, index, value

    def integers(self, *args, **kwargs):
        self.target[self.index] = self.value
        return super().integers(*args, **kwargs)


@pytest.mark.parametrize("value, text", [(-np.inf, "-inf"), (np.nan, "nan"), (np.inf, "inf")])
@pytest.mark.parametrize("where", ["candidates", "incumbent"])
def test_a_value_written_while_the_seed_is_drawn_is_seen_with_its_position(value, text, where):
    rng = np.random.default_rng(1)
    c, p = rng.standard_normal((3, 40)), rng.standard_normal(40)
    target, index, shown = (c, (1, 5), r"\(1, 5\)") if where == "candidates" else (p, 7, "7")
    with pytest.raises(ValueError, match=rf"{where} holds {re.escape(text)} at index {shown}"):
        kovalin.compare(c, p, alpha=0.1, n_resamples=50, rng=Writing(target, index, value))


def test_a_value_made_finite_while_the_seed_is_drawn_is_computed_on():
    rng = np.random.default_rng(2)
    c, p = rng.standard_normal((3, 40)), rng.standard_normal(40)
    bad = c.copy()
    bad[0, 3] = np.nan
    result = kovalin.compare(bad, p, alpha=0.1, n_resamples=50, rng=Writing(bad, (0, 3), c[0, 3]))
    assert same_floats(result.lci[:1], [boot(c[0], p, 0.1, 0.05, 50, result.seed)[0]])


@pytest.mark.parametrize("drawn, used", [(-1, 2**64 - 1), (2**64 + 5, 5), (np.uint64(7), 7)])
def test_the_seed_reported_is_the_one_used(drawn, used):
    class Fixed(np.random.Generator):
        def __init__(self):
            super().__init__(np.random.PCG64(0))

        def integers(self, *args, **kwargs):
            return drawn

    rng = np.random.default_rng(3)
    c, p = rng.standard_normal((2, 60)), rng.standard_normal(60)
    result = kovalin.compare(c, p, alpha=0.2, n_resamples=80, rng=Fixed())
    assert result.seed == used
    assert same_floats(result.lci, [boot(row, p, 0.2, 0.05, 80, used)[0] for row in c])


def flicker(array, index, values, stop):
    while not stop.is_set():
        for v in values:
            array[index] = v


@pytest.mark.parametrize("bad", [np.nan, -np.inf])
def test_compare_against_a_thread_that_flickers_a_value(bad):
    rng = np.random.default_rng(4)
    c, p = rng.standard_normal((2, 200)), rng.standard_normal(200)
    good = c[0, 5]
    want = kovalin.compare(c, p, alpha=0.1, n_resamples=40, rng=5).lci
    stop = threading.Event()
    writer = threading.Thread(target=flicker, args=(c, (0, 5), (bad, good), stop))
    writer.start()
    outcomes = set()
    try:
        for _ in range(2000):
            try:
                lci = kovalin.compare(c, p, alpha=0.1, n_resamples=40, rng=5).lci
            except ValueError as error:
                assert re.fullmatch(rf"candidates holds {bad} at index \(0, 5\): the samples must be finite",
                                    str(error)), error
                outcomes.add("refused")
            else:
                assert same_floats(lci, want)
                outcomes.add("computed")
    finally:
        stop.set()
        writer.join()
    assert outcomes  # every call ended in one of the two sound ways


@pytest.mark.parametrize("length, view, axis, position", [
    (1 << 15, lambda x: x, -1, r"\(1, 9\)"),             # released, on a private copy
    (1 << 15, lambda x: x.ravel(), -1, str((1 << 15) + 9)),
    (1 << 15, lambda x: x.T, 0, r"\(9, 1\)"),
    (100, lambda x: x, -1, r"\(1, 9\)"),                 # small: the lock is kept
    (100, lambda x: x.T, 0, r"\(9, 1\)"),
], ids=["long", "long-flat", "long-axis0", "short", "short-axis0"])
def test_cvar_against_a_thread_that_flickers_a_nan(length, view, axis, position):
    x = np.random.default_rng(6).standard_normal((2, length))
    samples = view(x)
    want = kovalin.cvar(samples, 0.1, axis=axis)
    stop = threading.Event()
    writer = threading.Thread(target=flicker, args=(x, (1, 9), (np.nan, x[1, 9]), stop))
    writer.start()
    try:
        for _ in range(200):
            try:
                got = kovalin.cvar(samples, 0.1, axis=axis)
            except ValueError as error:
                assert re.fullmatch(rf"samples holds nan at index {position}", str(error)), error
            else:
                assert same_floats(np.atleast_1d(got), np.atleast_1d(want))
    finally:
        stop.set()
        writer.join()
