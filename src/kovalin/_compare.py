"""kovalin's own face for optimisation loops: many candidates against one
incumbent in one call, and the CVaR along an axis.

The arguments are copied here, after everything that can run Python code
(the seed's draw), and every check and every position in a message comes
from the private copies; the native module ``kovalin._api`` computes on them
without the interpreter lock, so other Python threads run meanwhile.
"""

from __future__ import annotations

import operator
import threading
from dataclasses import dataclass
from typing import Any, Union

import numpy as np
import numpy.typing as npt
# Imported now, not on first use through np.ma: a fork() while another
# thread imports it would leave the child waiting for its import lock.
from numpy.ma import MaskedArray

from kovalin import _api

__all__ = ["Comparison", "compare", "cvar"]

RNGLike = Union[None, int, np.integer[Any], np.random.SeedSequence, np.random.BitGenerator,
                np.random.Generator]
_Float64Array = npt.NDArray[np.float64]


@dataclass(frozen=True, eq=False)
class Comparison:
    """The result of :func:`compare`.

    For (m, n) candidates every field but ``incumbent_cvar`` and ``seed`` is
    an array with one entry (row) per candidate; for (n,) candidates they are
    scalars. The arrays are read-only.

    Attributes
    ----------
    lci : ndarray of float64, shape (m,), or float
        The lower confidence limit of CVaR(candidate) - CVaR(incumbent) at
        level ``eta``: bit for bit the LCI of
        ``paired_percentile_bootstrap_lci_fast(candidates[j], incumbent,
        alpha, eta, n_resamples, seed)``.
    accept : ndarray of bool, shape (m,), or bool
        ``lci > 0``: the candidate's lower tail is better than the
        incumbent's, at confidence ``1 - eta``.
    cvar : ndarray of float64, shape (m,), or float
        Each candidate's CVaR of its samples themselves.
    incumbent_cvar : float
        The incumbent's CVaR of its samples.
    distribution : ndarray of float64, shape (m, n_resamples) or (n_resamples,), or None
        The bootstrap differences, each row ascending, when asked for.
    seed : int
        The base seed that was used: the same ``rng=seed`` gives the same
        result, and the specified function replays any row with it.
    """

    lci: Any
    accept: Any
    cvar: Any
    incumbent_cvar: float
    distribution: _Float64Array | None
    seed: int

    def __repr__(self) -> str:
        distribution = (None if self.distribution is None
                        else f"<array of shape {self.distribution.shape}>")
        return (f"Comparison(lci={self.lci!r}, accept={self.accept!r}, cvar={self.cvar!r}, "
                f"incumbent_cvar={self.incumbent_cvar!r}, distribution={distribution}, "
                f"seed={self.seed})")


def _real_array(values: npt.ArrayLike, name: str) -> np.ndarray[Any, Any]:
    if isinstance(values, MaskedArray):
        # np.asarray would drop the mask without a word.
        raise TypeError(f"{name} is a masked array, and its mask would be ignored: pass plain "
                        "values (numpy.ma.compressed or .filled)")
    array = np.asarray(values)
    if array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must hold real numbers, not {array.dtype}")
    return array


def _position(index: tuple[int, ...]) -> str:
    return str(index[0]) if len(index) == 1 else str(index)


def _refuse_non_finite(copy: _Float64Array, name: str) -> None:
    # On the private copy: another thread may be writing the caller's array.
    if not np.isfinite(copy).all():
        index = tuple(int(i) for i in np.argwhere(~np.isfinite(copy))[0])
        raise ValueError(f"{name} holds {copy[index]} at index {_position(index)}: "
                         "the samples must be finite")


def _private_copy(array: np.ndarray[Any, Any]) -> _Float64Array:
    # Always a copy: the workers read it without the interpreter lock.
    return np.array(array, dtype=np.float64, order="C", copy=True)


def _base_seed(rng: RNGLike) -> int:
    """The 64-bit base seed drawn from ``rng``, exactly as the native code uses it."""
    try:
        generator = np.random.default_rng(rng)
    except (TypeError, ValueError) as error:
        raise type(error)(f"rng: {error}") from None
    drawn = generator.integers(0, 2**64, dtype=np.uint64)
    try:
        # A Generator subclass may return any integer: the native side takes
        # it modulo 2**64, and the result says which seed that was.
        return operator.index(drawn) % 2**64
    except TypeError:
        raise TypeError(f"rng.integers() must return an integer, not {type(drawn).__name__}") from None


def _level(value: Any, name: str, low_open: bool) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    level = float(value)
    inside = (0.0 < level <= 1.0) if low_open else (0.0 <= level <= 1.0)
    if not inside:
        raise ValueError(f"{name} must be in {'(0, 1]' if low_open else '[0, 1]'}, not {level}")
    return level


def _count(value: Any, name: str) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        count = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if count < 1:
        raise ValueError(f"{name} must be at least 1, not {count}")
    # The native side takes 64 bits; more would wrap around to a few resamples.
    if count >= 1 << 63:
        raise ValueError(f"{name} must be less than 2**63, not {count}")
    return count


# Values from which kovalin.cvar releases the interpreter lock; below, the
# release and the private copy would cost more than the work.
_RELEASE_FROM = 1 << 15
_FLOAT64 = np.dtype(np.float64)


def _on_main_thread() -> bool:
    # Only the main thread hears of Ctrl-C; the others need not look.
    return threading.current_thread() is threading.main_thread()


def _frozen(array: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    array.flags.writeable = False
    return array


def compare(candidates: npt.ArrayLike, incumbent: npt.ArrayLike, *, alpha: float, eta: float = 0.05,
            n_resamples: int = 2000, rng: RNGLike = None, distribution: bool = False) -> Comparison:
    """Compare candidates with an incumbent by the lower tail of their samples.

    A paired percentile bootstrap of CVaR(candidate) - CVaR(incumbent) for
    every candidate at once: each replicate resamples the n positions once
    and applies them to the incumbent and to every candidate (the samples
    are paired, for instance by common random numbers), so the incumbent's
    tail mean is computed once per replicate.

    Parameters
    ----------
    candidates : array_like, shape (m, n) or (n,)
        Samples of each candidate, one row per candidate; real and finite.
    incumbent : array_like, shape (n,)
        The incumbent's samples, paired with each candidate's.
    alpha : float
        The tail level, in (0, 1]: CVaR is the mean of the ``ceil(alpha * n)``
        smallest values.
    eta : float, optional
        The percentile of the bootstrap differences taken as the lower
        confidence limit, in [0, 1]; ``eta = 0.05`` gives a one-sided 95 %
        limit (SciPy's ``confidence_level = 1 - eta``).
    n_resamples : int, optional
        Bootstrap replicates, at least 1.
    rng : None, int, SeedSequence, BitGenerator or Generator, optional
        Passed to ``numpy.random.default_rng``, from which the call draws one
        64-bit base seed: None gives fresh entropy, the same int gives the
        same result, and neighbouring ints give independent comparisons.
    distribution : bool, optional
        Whether to keep the bootstrap differences in the result.

    Returns
    -------
    Comparison
        ``lci``, ``accept``, ``cvar``, ``incumbent_cvar``, ``distribution``
        and ``seed``. Row j is bit for bit the result of
        ``paired_percentile_bootstrap_lci_fast(candidates[j], incumbent,
        alpha, eta, n_resamples, seed)``, on any number of threads.

    Raises
    ------
    TypeError
        Non-real data, or arguments of the wrong type.
    ValueError
        A NaN or an infinity in the data, mismatched or empty shapes,
        ``alpha`` outside (0, 1], ``eta`` outside [0, 1], ``n_resamples``
        below 1 or from 2**63 on.
    MemoryError
        When the differences do not fit in memory.

    Notes
    -----
    The interpreter lock is released while the workers compute. The
    caller's arrays are never written.

    Examples
    --------
    >>> import numpy as np, kovalin
    >>> rng = np.random.default_rng(0)
    >>> incumbent = rng.standard_normal(400)
    >>> candidates = incumbent + np.array([[-0.5], [0.0], [0.5]])
    >>> kovalin.compare(candidates, incumbent, alpha=0.1, rng=1).accept
    array([False, False,  True])
    """
    c = _real_array(candidates, "candidates")
    p = _real_array(incumbent, "incumbent")
    if c.ndim not in (1, 2):
        raise ValueError(f"candidates must have shape (m, n) or (n,), not {c.shape}")
    if p.ndim != 1:
        raise ValueError(f"incumbent must have shape (n,), not {p.shape}")
    if c.shape[-1] != p.shape[0]:
        raise ValueError(f"candidates have {c.shape[-1]} samples each and the incumbent {p.shape[0]}: "
                         "they must be paired")
    if p.shape[0] == 0 or (c.ndim == 2 and c.shape[0] == 0):
        raise ValueError(f"candidates {c.shape} and incumbent {p.shape} must not be empty")
    alpha_value = _level(alpha, "alpha", low_open=True)
    eta_value = _level(eta, "eta", low_open=False)
    resamples = _count(n_resamples, "n_resamples")
    # The seed first: drawing it may run Python code (a Generator subclass),
    # which must find the data not yet copied.
    seed = _base_seed(rng)
    candidates_copy, incumbent_copy = _private_copy(c), _private_copy(p)
    _refuse_non_finite(candidates_copy, "candidates")
    _refuse_non_finite(incumbent_copy, "incumbent")
    rows = candidates_copy.reshape(1, -1) if c.ndim == 1 else candidates_copy
    lci, differences, sample_cvar, incumbent_cvar = _api.compare(
        rows, incumbent_copy, alpha_value, eta_value, resamples, seed, bool(distribution),
        _on_main_thread())
    accept = lci > 0
    if c.ndim == 1:
        return Comparison(float(lci[0]), bool(accept[0]), float(sample_cvar[0]), incumbent_cvar,
                          None if differences is None else _frozen(differences[0]), seed)
    return Comparison(_frozen(lci), _frozen(accept), _frozen(sample_cvar), incumbent_cvar,
                      None if differences is None else _frozen(differences), seed)


def cvar(samples: npt.ArrayLike, alpha: float, *, axis: int = -1) -> Any:
    """The empirical lower-tail CVaR along an axis.

    The mean of the ``ceil(alpha * n)`` smallest of the n values along
    ``axis``: each value bit for bit ``lower_tail_cvar_empirical_fast`` of
    that slice as a contiguous float64 array.

    Parameters
    ----------
    samples : array_like
        Real numbers (integers and float32 are converted to float64), of any
        shape and strides; NaN is refused, infinities are kept.
    alpha : float
        The tail level, in (0, 1].
    axis : int, optional
        The axis along which the samples of each CVaR lie.

    Returns
    -------
    float or ndarray of float64
        A float for one-dimensional samples, else an array of the shape of
        ``samples`` without ``axis``.

    Raises
    ------
    TypeError
        Non-real data, or an ``alpha`` that is not a number.
    ValueError
        A NaN in the samples, no samples along ``axis``, ``alpha`` outside
        (0, 1].
    numpy.exceptions.AxisError
        An axis that ``samples`` does not have.

    Examples
    --------
    >>> import numpy as np, kovalin
    >>> kovalin.cvar(np.arange(10.0), 0.3)
    1.0
    >>> kovalin.cvar(np.arange(12.0).reshape(3, 4), 0.5)
    array([0.5, 4.5, 8.5])
    """
    if (type(samples) is np.ndarray and samples.dtype is _FLOAT64 and samples.ndim == 2
            and type(axis) is int and (axis == -1 or axis == 1) and samples.flags.c_contiguous
            and samples.flags.aligned and type(alpha) is float and 0.0 < alpha <= 1.0
            and 0 < samples.shape[1] and samples.size < _RELEASE_FROM):
        # Optimisation loops call with small rows of float64: the checks
        # below in a few steps, and the lock kept.
        values = _api.cvar_rows(samples, alpha, False, False)
        if values is not None:
            return values
    a = _real_array(samples, "samples")
    alpha_value = _level(alpha, "alpha", low_open=True)
    if a.ndim == 0:
        raise ValueError("samples must have at least one dimension")
    axis_index = operator.index(axis)
    if not -a.ndim <= axis_index < a.ndim:
        raise np.exceptions.AxisError(axis_index, a.ndim)
    moved = a if axis_index in (-1, a.ndim - 1) else np.moveaxis(a, axis_index, -1)
    n = moved.shape[-1]
    if n == 0:
        raise ValueError(f"samples {a.shape} has no values along axis {axis}")
    # Small work keeps the interpreter lock (as NumPy does for small
    # arrays): no other thread runs meanwhile, so the samples need no copy.
    release = moved.size >= _RELEASE_FROM
    rows = (_private_copy(moved) if release
            else np.require(moved, np.float64, ["C_CONTIGUOUS", "ALIGNED"])).reshape(-1, n)
    values = _api.cvar_rows(rows, alpha_value, _on_main_thread(), release)
    if values is None and not release:
        # The NaN's position, and the answer, from a copy that no other
        # thread can change meanwhile.
        rows = _private_copy(rows)
        values = _api.cvar_rows(rows, alpha_value, _on_main_thread(), False)
    if values is None:
        where = np.unravel_index(int(np.flatnonzero(np.isnan(rows))[0]), moved.shape)
        index = list(where[:-1])
        index.insert(axis_index % a.ndim, where[-1])
        raise ValueError(f"samples holds nan at index {_position(tuple(int(i) for i in index))}")
    if a.ndim == 1:
        return float(values[0])
    return values.reshape(moved.shape[:-1])
