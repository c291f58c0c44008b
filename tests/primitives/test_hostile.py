"""Callers that change the call's arrays from Python code the call runs, and
arrays laid out at odd addresses."""
import gc

import numpy as np
import pytest

import _kovalin
from support import same_floats

cvar = _kovalin.lower_tail_cvar_empirical_fast
boot = _kovalin.paired_percentile_bootstrap_lci_fast
points = _kovalin.generate_batched_points_fast
TARGET = "'NumPy array of float64'"


class Meddling:
    """A number whose conversion (__float__ or __index__) first changes an array."""

    def __init__(self, value, change):
        self.value, self.change = value, change

    def __float__(self):
        self.change()
        return float(self.value)

    def __index__(self):
        self.change()
        return int(self.value)


def shrink(z):
    return lambda: z.resize(4, refcheck=False)  # frees the old buffer


def replace_state(z):
    return lambda: z.__setstate__((1, (4,), np.dtype("f8"), False, np.full(4, 2.0).tobytes()))


def retype(z):
    return lambda: z.__setstate__((1, (8,), np.dtype("f4"), False, bytes(32)))


def reshape(z):
    return lambda: z.__setstate__((1, (2, 4), np.dtype("f8"), False, bytes(64)))


@pytest.mark.parametrize("change, expected", [(shrink, 1.0), (replace_state, 2.0)])
def test_buffer_replaced_by_a_conversion_is_read_as_it_is_then(change, expected):
    # The kernel reads the array as it is once every argument is converted:
    # four values, never the freed buffer of a thousand.
    z = np.ones(1000)
    assert cvar(z, Meddling(0.5, change(z))) == expected
    z_c, z_p = np.ones(1000), np.ones(1000)
    lci, d = boot(z_c, z_p, 0.5, Meddling(0.1, change(z_c)), 8, Meddling(3, change(z_p)))
    assert len(d) == 8 and lci == 0.0


@pytest.mark.parametrize("change", [retype, reshape])
def test_array_no_longer_accepted_gives_the_conversion_error(change):
    z = np.ones(8)
    with pytest.raises(TypeError) as info:
        cvar(z, Meddling(0.5, change(z)))
    assert str(info.value) == f"argument 'samples': 'ndarray' object cannot be converted to {TARGET}"
    z_c = np.ones(8)
    with pytest.raises(TypeError) as info:
        boot(np.ones(8), z_c, 0.5, 0.1, Meddling(8, change(z_c)))
    assert str(info.value) == f"argument 'z_cprime': 'ndarray' object cannot be converted to {TARGET}"


def test_keyword_values_stay_alive_when_the_dict_is_cleared():
    events = []

    class Eta:
        def __float__(self):
            events.append("eta converted")
            return 0.1

        def __del__(self):
            events.append("eta freed")

    class ClearsKeywords:
        def __float__(self):
            for holder in gc.get_referrers(self):
                if isinstance(holder, dict) and "eta" in holder:
                    holder.clear()
                    events.append("keywords cleared")
            return 0.5

    z = np.arange(1.0, 9.0)
    lci, _ = boot(z, z, **{"alpha": ClearsKeywords(), "eta": Eta(), "n_bootstrap": 4})
    assert lci == 0.0
    assert events == ["keywords cleared", "eta converted", "eta freed"]


def unaligned(a):
    """A copy of `a` at an address that is not a multiple of 8."""
    raw = np.zeros(a.nbytes + 1, np.uint8)[1:]
    out = raw.view(np.float64).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def test_unaligned_arrays_give_the_same_bits():
    rng = np.random.default_rng(8)
    z, zp = rng.standard_normal(300), rng.standard_normal(300)
    assert cvar(unaligned(z), 0.1) == cvar(z, 0.1)
    assert boot(unaligned(z), unaligned(zp), 0.1, 0.05, 50, 3) == boot(z, zp, 0.1, 0.05, 50, 3)
    x0, dirs = rng.standard_normal(7), rng.standard_normal((3, 7))
    for noise in (rng.standard_normal(5), rng.standard_normal((5, 7))):
        env = rng.standard_normal((5, 7))
        expected = points(x0, dirs, noise, env)
        got = points(unaligned(x0), unaligned(dirs), unaligned(noise), unaligned(env))
        assert same_floats(got, expected)
