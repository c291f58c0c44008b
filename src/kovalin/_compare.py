"""kovalin.compare: many candidates against one incumbent, or groups of them
against many incumbents, in one call.

The arguments are copied after everything that can run Python code (the
seed's draw), and every check and every position in a message comes from
the private copies; the native module ``kovalin._api`` computes on them
without the interpreter lock, so other Python threads run meanwhile.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from kovalin import _api
from kovalin._arguments import (
    Float64Array,
    RNGLike,
    axes,
    base_seed,
    count,
    flag,
    frozen,
    generator_from,
    level,
    on_main_thread,
    private_copy,
    real_array,
    refuse_non_finite,
    seed_of,
)

__all__ = ["Comparison", "compare"]


@dataclass(frozen=True, eq=False)
class Comparison:
    """The result of :func:`compare`.

    For candidates of shape (..., m, n) against incumbents of shape (..., n)
    every per-candidate field is an array of the broadcast leading shape
    ``L`` followed by (m,); ``incumbent_cvar`` and ``seed`` have shape ``L``.
    With one group (``L = ()``), ``incumbent_cvar`` is a float and ``seed``
    an int; for (n,) candidates the per-candidate fields drop the (m,) axis
    (scalars with one group). The arrays are read-only.

    Attributes
    ----------
    lci : ndarray of float64, or float
        The lower confidence limit of CVaR(candidate) - CVaR(incumbent) at
        level ``eta``: bit for bit the LCI of
        ``paired_percentile_bootstrap_lci_fast(candidate, incumbent, alpha,
        eta, n_resamples, seed)`` with its group's seed.
    accept : ndarray of bool, or bool
        ``lci > 0``: the candidate's lower tail is better than the
        incumbent's, at confidence ``1 - eta``.
    cvar : ndarray of float64, or float
        Each candidate's CVaR of its samples themselves.
    incumbent_cvar : float or ndarray of float64
        The incumbent's CVaR of its samples.
    distribution : ndarray of float64, shape (..., n_resamples), or None
        The bootstrap differences, each row ascending, when asked for.
    seed : int or ndarray of uint64
        The base seed each group used: the same ``rng`` gives the same
        result, and the specified function replays any row with it.
    uci : ndarray of float64, or float
        The upper confidence limit at level ``eta``: the percentile at
        ``1 - eta`` of the same differences, by the same interpolation (bit
        for bit the specified function's LCI at ``1 - eta``).
    estimate : ndarray of float64, or float
        The point estimate ``cvar - incumbent_cvar``.
    standard_error : ndarray of float64, or float
        The bootstrap standard error: the sample standard deviation (ddof 1)
        of each row's differences, summed in replicate order (NaN for one
        replicate).
    alpha, eta : float
        The levels the call used.
    n_resamples : int
        The replicates the call used.
    """

    lci: Any
    accept: Any
    cvar: Any
    incumbent_cvar: Any
    distribution: Float64Array | None
    seed: Any
    uci: Any
    estimate: Any
    standard_error: Any
    alpha: float
    eta: float
    n_resamples: int

    def interval(self, confidence_level: float | None = None) -> tuple[Any, Any]:
        """The two-sided percentile interval at ``confidence_level``.

        The percentiles at ``(1 - confidence_level) / 2`` and ``(1 +
        confidence_level) / 2`` of each row's sorted differences, by the
        same interpolation as ``lci``; the default, ``1 - 2 * eta``, gives
        ``(lci, uci)``. Needs the differences: call :func:`compare` with
        ``distribution=True``.
        """
        if confidence_level is None:
            return self.lci, self.uci
        cl = level(confidence_level, "confidence_level", low_open=False)
        if cl == 1.0 - 2.0 * self.eta:
            # (1 - cl) / 2 need not round to eta itself (0.04999999999999999
            # for cl = 0.9): the limits at eta are the ones computed natively.
            return self.lci, self.uci
        if self.distribution is None:
            raise ValueError("the differences were not kept: call compare(..., distribution=True) "
                             "for intervals at other levels")
        low, high = (_percentile(self.distribution, q) for q in ((1.0 - cl) / 2.0, (1.0 + cl) / 2.0))
        return low, high

    def __repr__(self) -> str:
        distribution = (None if self.distribution is None
                        else f"<array of shape {self.distribution.shape}>")
        return (f"Comparison(lci={self.lci!r}, uci={self.uci!r}, accept={self.accept!r}, "
                f"estimate={self.estimate!r}, standard_error={self.standard_error!r}, "
                f"cvar={self.cvar!r}, incumbent_cvar={self.incumbent_cvar!r}, "
                f"distribution={distribution}, alpha={self.alpha!r}, eta={self.eta!r}, "
                f"n_resamples={self.n_resamples}, seed={self.seed!r})")


def _percentile(sorted_rows: Float64Array, q: float) -> Any:
    # The native interpolation, operation for operation: w * d[hi] + (1 - w) * d[lo].
    t = float(sorted_rows.shape[-1] - 1) * q
    f, c = math.floor(t), math.ceil(t)
    w = t - f
    value = w * sorted_rows[..., c] + (1.0 - w) * sorted_rows[..., f]
    return float(value) if np.ndim(value) == 0 else frozen(value)


def _grouped(copy: Float64Array, leading: tuple[int, ...], core: tuple[int, ...]) -> Float64Array:
    """The private copy as one C-contiguous (groups, *core) block, copied
    again only when it must be broadcast or made contiguous (the usual call,
    one group with the samples on the last axis, needs neither)."""
    shape = leading + core
    block = copy if copy.shape == shape else np.broadcast_to(copy, shape)
    return np.ascontiguousarray(block).reshape((math.prod(leading),) + core)


def _group_seeds(rng: Any, leading: tuple[int, ...]) -> list[int]:
    if not leading:
        return [base_seed(rng)]
    groups = math.prod(leading)
    if isinstance(rng, (list, tuple, np.ndarray)):
        # One rng per group: each group replays a call of its own. A
        # sequence of another shape is a mistake, not an entropy to mix.
        shape = np.shape(np.asarray(rng, dtype=object))
        if shape != leading:
            raise ValueError(f"rng is a sequence of shape {shape}, but the comparison has groups of shape "
                             f"{leading}: pass one rng per group, or a single one")
        return [base_seed(r) for r in np.asarray(rng, dtype=object).ravel()]
    drawn = np.asarray(generator_from(rng).integers(0, 2**64, size=groups, dtype=np.uint64), dtype=object).ravel()
    if drawn.size != groups:
        raise ValueError(f"rng.integers() returned {drawn.size} seeds for {groups} groups")
    return [seed_of(x) for x in drawn]


def compare(candidates: npt.ArrayLike, incumbent: npt.ArrayLike, *, alpha: float, eta: float = 0.05,
            n_resamples: int = 2000, rng: RNGLike | Any = None, distribution: bool = False,
            axis: int = -1) -> Comparison:
    """Compare candidates with an incumbent by the lower tail of their samples.

    A paired percentile bootstrap of CVaR(candidate) - CVaR(incumbent) for
    every candidate at once: each replicate resamples the n positions once
    and applies them to the incumbent and to every candidate (the samples
    are paired, for instance by common random numbers), so the incumbent's
    tail mean is computed once per replicate. Groups of candidates against
    incumbents of their own (restarts x candidates) go in the same call.

    Parameters
    ----------
    candidates : array_like, shape (..., m, n) or (n,)
        Samples of each candidate, one row per candidate; real and finite.
        The leading axes, if any, number the groups.
    incumbent : array_like, shape (..., n)
        The incumbent's samples, paired with each candidate's; its leading
        axes broadcast with the candidates' as in a generalised ufunc. All
        groups share m and n (one call per size otherwise).
    alpha : float
        The tail level, in (0, 1]: CVaR is the mean of the ``ceil(alpha * n)``
        smallest values. Anything ``float()`` takes but a bool, a string or
        a complex number (a Fraction, a Decimal, a 0-d array).
    eta : float, optional
        The percentile of the bootstrap differences taken as the lower
        confidence limit, in [0, 1]; ``eta = 0.05`` gives a one-sided 95 %
        limit (SciPy's ``confidence_level = 1 - eta``).
    n_resamples : int, optional
        Bootstrap replicates, at least 1.
    rng : None, int, SeedSequence, BitGenerator or Generator, or a sequence of them, optional
        Passed to ``numpy.random.default_rng``, from which the call draws
        one 64-bit base seed per group (``kovalin.base_seed`` tells which
        for one group): None gives fresh entropy, the same int gives the
        same result, and neighbouring ints give independent comparisons.
        With groups, a list, tuple or array of the leading shape gives each
        group its own, so that a group replays a call of its own.
    distribution : bool, optional
        Whether to keep the bootstrap differences in the result.
    axis : int, optional
        The axis of ``candidates`` along which each candidate's samples
        lie; after ``np.moveaxis(candidates, axis, -1)`` they are (..., m,
        n). The incumbent's samples lie on its last axis. ``axis=0`` takes
        the (n, m) values of an objective evaluated on points in sample-major
        order.

    Returns
    -------
    Comparison
        ``lci``, ``uci``, ``accept``, ``estimate``, ``standard_error``,
        ``cvar``, ``incumbent_cvar``, ``distribution``, ``seed``, ``alpha``,
        ``eta`` and ``n_resamples``. Row j of group g is bit for bit the
        result of ``paired_percentile_bootstrap_lci_fast(candidates[g][j],
        incumbent[g], alpha, eta, n_resamples, seed[g])``, on any number of
        threads.

    Raises
    ------
    TypeError
        Non-real or masked data, or arguments of the wrong type.
    ValueError
        A NaN or an infinity in the data, tail sums that overflow float64,
        mismatched or empty shapes, leading shapes that do not broadcast,
        ``alpha`` outside (0, 1], ``eta`` outside [0, 1], ``n_resamples``
        below 1 or from 2**63 on, an ``rng`` NumPy refuses.
    MemoryError
        When the differences do not fit in memory.

    Notes
    -----
    The interpreter lock is released while the workers compute. The
    caller's arrays are never written; they are copied once, and another
    thread that writes them during the copy races with it, as it would with
    any NumPy function.

    Examples
    --------
    >>> import numpy as np, kovalin
    >>> rng = np.random.default_rng(0)
    >>> incumbent = rng.standard_normal(400)
    >>> candidates = incumbent + np.array([[-0.5], [0.0], [0.5]])
    >>> kovalin.compare(candidates, incumbent, alpha=0.1, rng=1).accept
    array([False, False,  True])
    """
    c = real_array(candidates, "candidates")
    p = real_array(incumbent, "incumbent")
    if c.ndim == 0 or p.ndim == 0:
        raise ValueError(f"candidates {c.shape} and incumbent {p.shape} must have at least one dimension")
    if axis is None or isinstance(axis, tuple):
        raise TypeError(f"axis must be an int, not {type(axis).__name__}")
    # The usual call, cheaply: optimisation loops call thousands of times.
    (samples_axis,) = (c.ndim - 1,) if type(axis) is int and axis == -1 else axes(axis, c.ndim)
    n = c.shape[samples_axis]
    if n != p.shape[-1]:
        raise ValueError(f"candidates have {n} samples each and the incumbent {p.shape[-1]}: "
                         "they must be paired")
    single = c.ndim == 1
    moved_shape = list(c.shape)
    del moved_shape[samples_axis]
    m = 1 if single else moved_shape[-1]
    if 0 in p.shape or 0 in c.shape:
        raise ValueError(f"candidates {c.shape} and incumbent {p.shape} must not be empty")
    candidate_groups = () if single else tuple(moved_shape[:-1])
    try:
        leading = () if not candidate_groups and p.ndim == 1 else np.broadcast_shapes(candidate_groups,
                                                                                      p.shape[:-1])
    except ValueError:
        raise ValueError(f"the leading shapes of candidates {c.shape} and incumbent {p.shape} "
                         "do not broadcast") from None
    alpha_value = level(alpha, "alpha", low_open=True)
    eta_value = level(eta, "eta", low_open=False)
    resamples = count(n_resamples, "n_resamples")
    keep = flag(distribution, "distribution")
    # The seeds first: drawing them may run Python code (a Generator
    # subclass), which must find the data not yet copied.
    seeds = _group_seeds(rng, leading)
    candidates_copy, incumbent_copy = private_copy(c), private_copy(p)
    refuse_non_finite(candidates_copy, "candidates")
    refuse_non_finite(incumbent_copy, "incumbent")
    moved = candidates_copy if samples_axis == c.ndim - 1 else np.moveaxis(candidates_copy, samples_axis, -1)
    rows = _grouped(moved, leading, (m, n))
    incumbents = _grouped(incumbent_copy, leading, (n,))
    lci, uci, se, differences, sample_cvar, incumbent_cvar = _api.compare(
        rows, incumbents, alpha_value, eta_value, resamples, np.array(seeds, dtype=np.uint64), distribution=keep,
        interruptible=on_main_thread())

    per_candidate = leading if single else leading + (m,)

    def shaped(values: Float64Array) -> Any:
        values = values.reshape(per_candidate)
        return float(values) if values.ndim == 0 else frozen(values)

    icv = incumbent_cvar.reshape(leading)
    estimate = sample_cvar.reshape(leading + (m,)) - icv[..., None]
    lci_out = shaped(lci)
    return Comparison(
        lci=lci_out,
        accept=(lci_out > 0) if single and not leading else frozen(np.asarray(lci_out > 0)),
        cvar=shaped(sample_cvar),
        incumbent_cvar=float(icv) if not leading else frozen(icv),
        distribution=None if differences is None else frozen(differences.reshape(per_candidate + (resamples,))),
        seed=seeds[0] if not leading else frozen(np.array(seeds, dtype=np.uint64).reshape(leading)),
        uci=shaped(uci),
        estimate=shaped(estimate),
        standard_error=shaped(se),
        alpha=alpha_value,
        eta=eta_value,
        n_resamples=resamples,
    )
