"""Binding and conversion: every message callers can get before a kernel runs."""
import numpy as np
import pytest

import _kovalin

cvar = _kovalin.lower_tail_cvar_empirical_fast
boot = _kovalin.paired_percentile_bootstrap_lci_fast
points = _kovalin.generate_batched_points_fast

A = np.array([1.0, 2.0, 3.0, 4.0])
M = np.ones((2, 4))
TARGET = "'NumPy array of float64'"


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


class RaisesTypeError:
    def __init__(self, payload):
        self.payload = payload

    def __float__(self):
        raise TypeError(self.payload)


class Interrupting:
    def __str__(self):
        raise KeyboardInterrupt


class InterruptingKey(str):
    def __str__(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: cvar(), "lower_tail_cvar_empirical_fast() missing 2 required positional arguments: 'samples' and 'alpha'"),
        (lambda: cvar(A), "lower_tail_cvar_empirical_fast() missing 1 required positional argument: 'alpha'"),
        (lambda: cvar(alpha=0.5), "lower_tail_cvar_empirical_fast() missing 1 required positional argument: 'samples'"),
        (lambda: boot(A, A), "paired_percentile_bootstrap_lci_fast() missing 3 required positional arguments: 'alpha', 'eta', and 'n_bootstrap'"),
        (lambda: boot(A, A, eta=0.1, n_bootstrap=3), "paired_percentile_bootstrap_lci_fast() missing 1 required positional argument: 'alpha'"),
        (lambda: cvar(A, 0.5, 1), "lower_tail_cvar_empirical_fast() takes 2 positional arguments but 3 were given"),
        (lambda: boot(A, A, 0.1, 0.1, 5, 1, 2), "paired_percentile_bootstrap_lci_fast() takes from 5 to 6 positional arguments but 7 were given"),
        (lambda: points(A, M, A, M, 5, bogus=1), "generate_batched_points_fast() takes 4 positional arguments but 5 were given"),
        (lambda: cvar(A, 0.5, samples=A), "lower_tail_cvar_empirical_fast() got multiple values for argument 'samples'"),
        (lambda: cvar(A, 0.5, samples=A, bogus=1), "lower_tail_cvar_empirical_fast() got multiple values for argument 'samples'"),
        (lambda: cvar(A, bogus=1, samples=A), "lower_tail_cvar_empirical_fast() got an unexpected keyword argument 'bogus'"),
        (lambda: cvar(A, **{"\udcff": 1}), "lower_tail_cvar_empirical_fast() got an unexpected keyword argument '\ufffd'"),
        (lambda: cvar(A, **{"alpha\0": 1}), "lower_tail_cvar_empirical_fast() got an unexpected keyword argument 'alpha\0'"),
        (lambda: cvar(A, **{1: 0.5}), "keywords must be strings"),
        (lambda: cvar(A, RaisesTypeError("te\0tail")), "argument 'alpha': te\0tail"),
        (lambda: cvar([1.0, 2.0], 0.5), f"argument 'samples': 'list' object cannot be converted to {TARGET}"),
        (lambda: cvar(A.astype(np.float32), 0.5), f"argument 'samples': 'ndarray' object cannot be converted to {TARGET}"),
        (lambda: cvar(A.astype(">f8"), 0.5), f"argument 'samples': 'ndarray' object cannot be converted to {TARGET}"),
        (lambda: cvar(M, 0.5), f"argument 'samples': 'ndarray' object cannot be converted to {TARGET}"),
        (lambda: cvar(None, 0.5), f"argument 'samples': 'NoneType' object cannot be converted to {TARGET}"),
        (lambda: cvar(A, "x"), "argument 'alpha': must be real number, not str"),
        (lambda: boot(A, A, 0.1, 0.1, 3.0), "argument 'n_bootstrap': 'float' object cannot be interpreted as an integer"),
        (lambda: boot(A, A, 0.1, 0.1, 3, seed="s"), "argument 'seed': 'str' object cannot be interpreted as an integer"),
        (lambda: boot(A, [1.0], 0.1, 0.1, 3), f"argument 'z_cprime': 'list' object cannot be converted to {TARGET}"),
        (lambda: points(A, A, A, M), f"argument 'directions': 'ndarray' object cannot be converted to {TARGET}"),
        (lambda: points(A, M, "anything", A), f"argument 'env_noise_samples': 'ndarray' object cannot be converted to {TARGET}"),
    ],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert type(info.value) is TypeError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: cvar(A, 10**400),
        lambda: boot(A, A, 0.1, 0.1, -1),
        lambda: boot(A, A, 0.1, 0.1, 2**64),
        lambda: boot(A, A, 0.1, 0.1, 5, seed=-1),
    ],
)
def test_overflow_errors_pass_unprefixed(call):
    with pytest.raises(OverflowError) as info:
        call()
    assert not str(info.value).startswith("argument")


def test_prefix_only_for_exactly_type_error():
    class MyTypeError(TypeError):
        pass

    class Odd:
        def __float__(self):
            raise MyTypeError("custom")

    with pytest.raises(MyTypeError, match="^custom$"):
        cvar(A, Odd())


def test_prefix_keeps_the_cause():
    class Chained:
        def __float__(self):
            try:
                raise KeyError("inner")
            except KeyError as e:
                raise TypeError("outer") from e

    with pytest.raises(TypeError) as info:
        cvar(A, Chained())
    assert str(info.value) == "argument 'alpha': outer"
    assert isinstance(info.value.__cause__, KeyError)


def test_unprintable_exception_in_prefix(monkeypatch):
    class Weird:
        def __float__(self):
            raise TypeError(Unprintable())  # a TypeError whose str() raises

    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(u))
    with pytest.raises(TypeError) as info:
        cvar(A, Weird())
    assert str(info.value) == "argument 'alpha': <unprintable TypeError object>"
    assert len(seen) == 1


@pytest.mark.parametrize(
    "call",
    [
        lambda: cvar(A, **{InterruptingKey("bogus"): 1}),  # the unexpected-keyword message
        lambda: cvar(A, RaisesTypeError(Interrupting())),  # the argument prefix
    ],
)
def test_interrupt_while_formatting_a_message_propagates(monkeypatch, call):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: seen.append(u))
    with pytest.raises(KeyboardInterrupt):
        call()
    assert seen == []


@pytest.mark.parametrize(
    "alpha, expected",
    [(True, 4.0), (False, 1.0), (np.float64(0.5), 2.0), (1, 4.0), (-1.0, 1.0)],
)
def test_float_conversions(alpha, expected):
    # k follows from alpha; the mean of the k smallest of 4, 3, 2, 1... here 1..4
    k = {4.0: 4, 1.0: 1, 2.0: 2}[expected]
    assert cvar(A, alpha) == float(np.mean(np.sort(A)[:k]))


def test_float_dunder_is_used():
    class Half:
        def __float__(self):
            return 0.5

    assert cvar(A, Half()) == 1.5


@pytest.mark.parametrize(
    "n_bootstrap, seed, length",
    [(True, None, 1), (np.uint64(3), np.uint64(7), 3), (np.int8(2), True, 2), (4, 2**64 - 1, 4)],
)
def test_unsigned_conversions(n_bootstrap, seed, length):
    lci, differences = boot(A, A, 0.5, 0.5, n_bootstrap, seed=seed)
    assert len(differences) == length


def test_conversion_order_reports_first_failure():
    # alpha is converted before any kernel check, so a non-contiguous array loses.
    with pytest.raises(TypeError, match="^argument 'alpha': "):
        cvar(A[::2], "bad")
    with pytest.raises(TypeError, match="^argument 'z_c': "):
        boot([1.0], "also bad", "x", 0.1, 3)


def test_subclasses_are_accepted_as_plain_arrays():
    masked = np.ma.masked_array(A, mask=[True, False, False, False])
    assert cvar(masked, 0.25) == 1.0  # the mask is ignored
    assert cvar(np.asarray(A).view(np.recarray), 0.25) == 1.0
