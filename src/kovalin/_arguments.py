"""How the package takes its arguments: real arrays, private copies
checked after everything that can run Python code, levels, counts, reals,
flags, axes and seeds, each refused with a message that names it."""

from __future__ import annotations

import math
import operator
import threading
from typing import Any, Sequence, Union

import numpy as np
import numpy.typing as npt
# Imported now, not on first use through np.ma: a fork() while another
# thread imports it would leave the child waiting for its import lock.
from numpy.ma import MaskedArray

RNGLike = Union[None, int, np.integer[Any], np.random.SeedSequence, np.random.BitGenerator,
                np.random.Generator]
Float64Array = npt.NDArray[np.float64]


def real_array(values: npt.ArrayLike, name: str) -> np.ndarray[Any, Any]:
    if isinstance(values, MaskedArray):
        # np.asarray would drop the mask without a word.
        raise TypeError(f"{name} is a masked array, and its mask would be ignored: pass plain "
                        "values (numpy.ma.compressed or .filled)")
    array = np.asarray(values)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, not {array.dtype}")
    return array


def position(index: tuple[int, ...]) -> str:
    return str(index[0]) if len(index) == 1 else str(index)


def refuse_non_finite(copy: Float64Array, name: str) -> None:
    # On the private copy: another thread may be writing the caller's array.
    if not np.isfinite(copy).all():
        index = tuple(int(i) for i in np.argwhere(~np.isfinite(copy))[0])
        raise ValueError(f"{name} holds {copy[index]} at index {position(index)}: "
                         "the samples must be finite")


def private_copy(array: np.ndarray[Any, Any]) -> Float64Array:
    # Always a copy: the workers read it without the interpreter lock.
    return np.array(array, dtype=np.float64, order="C", copy=True)


def real(value: Any, name: str) -> float:
    """What float() takes (a Fraction, a Decimal, a 0-d array too), but not
    a bool, a string, a complex number or an array of more dimensions."""
    refused = (isinstance(value, (bool, np.bool_, str, bytes, complex, np.complexfloating))
               or (isinstance(value, np.ndarray) and (value.ndim != 0 or value.dtype.kind not in "iuf")))
    try:
        if refused:
            raise TypeError
        return float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}") from None


def level(value: Any, name: str, low_open: bool) -> float:
    number = value if type(value) is float else real(value, name)
    inside = (0.0 < number <= 1.0) if low_open else (0.0 <= number <= 1.0)
    if not inside:
        raise ValueError(f"{name} must be in {'(0, 1]' if low_open else '[0, 1]'}, not {number}")
    return number


def count(value: Any, name: str) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if number < 1:
        raise ValueError(f"{name} must be at least 1, not {number}")
    # The native side takes 64 bits; more would wrap around to a few resamples.
    if number >= 1 << 63:
        raise ValueError(f"{name} must be less than 2**63, not {number}")
    return number


def whole_count(value: Any, name: str) -> int:
    """A count as SciPy's users pass it: an int, or an integral float
    (``max_evaluations=2e4``)."""
    if isinstance(value, (float, np.floating)) and math.isfinite(value) and float(value).is_integer():
        return count(int(value), name)
    return count(value, name)


def non_negative_count(value: Any, name: str) -> int:
    if value == 0 and isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(
            value, (bool, np.bool_)):
        return 0
    return whole_count(value, name)


def finite_real(value: Any, name: str) -> float:
    number = real(value, name)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, not {number}")
    return number


def positive_real(value: Any, name: str) -> float:
    number = finite_real(value, name)
    if not number > 0:
        raise ValueError(f"{name} must be positive, not {number}")
    return number


def non_negative_real(value: Any, name: str) -> float:
    number = finite_real(value, name)
    if not number >= 0:
        raise ValueError(f"{name} must not be negative, not {number}")
    return number


def at_least_one(value: Any, name: str) -> float:
    number = positive_real(value, name)
    if number < 1.0:
        raise ValueError(f"{name} must be at least 1.0, not {number}")
    return number


def below_one(value: Any, name: str) -> float:
    number = positive_real(value, name)
    if not number < 1.0:
        raise ValueError(f"{name} must be in (0, 1), not {number}")
    return number


def growth(value: Any, name: str) -> float:
    number = positive_real(value, name)
    if not number > 1.0:
        raise ValueError(f"{name} must be above 1, not {number}: an inconclusive step must take more samples")
    return number


def flag(value: Any, name: str) -> bool:
    # bool("no") is True: only a real bool says what the caller meant.
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    return bool(value)


def axes(axis: Any, ndim: int, name: str = "axis") -> tuple[int, ...]:
    """The axes as non-negative ints, in increasing order; None for all.
    As NumPy's reductions take them, with messages that name the argument."""
    if axis is None:
        return tuple(range(ndim))
    items: Sequence[Any] = axis if isinstance(axis, tuple) else (axis,)
    normalised = []
    for item in items:
        if isinstance(item, (bool, np.bool_)):
            raise TypeError(f"{name} must be an int or a tuple of ints, not bool")
        try:
            index = operator.index(item)
        except TypeError:
            raise TypeError(f"{name} must be an int or a tuple of ints, not {type(item).__name__}") from None
        if not -ndim <= index < ndim:
            raise np.exceptions.AxisError(index, ndim, name)
        normalised.append(index % ndim)
    if len(set(normalised)) != len(normalised):
        raise ValueError(f"{name} holds an axis more than once: {axis}")
    return tuple(sorted(normalised))


def generator_from(rng: Any) -> np.random.Generator:
    try:
        return np.random.default_rng(rng)
    except (TypeError, ValueError) as error:
        raise type(error)(f"rng: {error}") from None


def seed_of(drawn: Any) -> int:
    # A Generator subclass may return any integer: the native side takes it
    # modulo 2**64, and the result says which seed that was.
    try:
        return operator.index(drawn) % 2**64
    except TypeError:
        raise TypeError(f"rng.integers() must return an integer, not {type(drawn).__name__}") from None


def base_seed(rng: RNGLike = None) -> int:
    """The 64-bit base seed that :func:`kovalin.compare` draws from ``rng``.

    ``kovalin.compare(..., rng=r).seed == kovalin.base_seed(r)`` for an int
    or a ``SeedSequence`` ``r`` (a ``Generator`` advances with each draw),
    so a decision can be replayed through
    ``paired_percentile_bootstrap_lci_fast(..., seed)`` before or without
    calling ``compare``.

    Parameters
    ----------
    rng : None, int, SeedSequence, BitGenerator or Generator, optional
        Passed to ``numpy.random.default_rng``, from which one 64-bit
        integer is drawn.

    Returns
    -------
    int
        The seed, in [0, 2**64). A ``Generator`` subclass whose
        ``integers()`` returns an integer outside that range gives it modulo
        2**64, as the native code takes it.
    """
    return seed_of(generator_from(rng).integers(0, 2**64, dtype=np.uint64))


def entropy(rng: Any) -> int:
    """The entropy of a search's SeedSequence from an int, or 128 bits drawn
    from a Generator (or BitGenerator), as compare draws its seed: the
    generator advances, and the result's seed replays the run."""
    if isinstance(rng, (np.random.Generator, np.random.BitGenerator)):
        high, low = (int(word) for word in generator_from(rng).integers(0, 2**64, size=2, dtype=np.uint64))
        return (high << 64) | low
    if isinstance(rng, (bool, np.bool_)) or not isinstance(rng, (int, np.integer)):
        raise TypeError("rng must be None, an int, a SeedSequence, a BitGenerator or a Generator, not "
                        f"{type(rng).__name__}")
    value = int(rng)
    if value < 0:
        raise ValueError(f"rng must not be negative, not {value}")
    return value


def on_main_thread() -> bool:
    # Only the main thread hears of Ctrl-C; the others need not look.
    return threading.current_thread() is threading.main_thread()


def frozen(array: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    array.flags.writeable = False
    return array
