"""kovalin's native face: comparisons, CVaRs and the thread settings of the
process-wide pool."""

import typing

import numpy
import numpy.typing

_Float64Array = numpy.typing.NDArray[numpy.float64]

def get_num_threads() -> int:
    """The worker threads a call may use now: the pool's real size under the
    cap (before the pool exists, the size it will have)."""

def set_num_threads(n: typing.SupportsIndex, /) -> int:
    """Caps the worker threads of every call in the process at ``n >= 1``
    and grows the pool up to the CPUs the process may run on; results do
    not change. Returns the threads a call may use now, and warns
    (RuntimeWarning) when they are fewer than ``n``."""

def orthonormal_rows(rows: _Float64Array, /) -> _Float64Array:
    """The rows of a private C-contiguous (m, d) float64 array, m <= d,
    orthonormalised in order (modified Gram-Schmidt, twice, every sum in
    index order): the Q of a QR with a positive diagonal, the same bits on
    every machine. ``ValueError`` when the rows are dependent."""

def selection_path() -> str:
    """The vector path the selection's partition runs: "scalar", "avx2" or
    "avx512", the best this processor has unless ``KOVALIN_ISA`` names
    another; every path gives the same bits."""

def pool_size() -> int:
    """The worker pool's real size, or the size it will have."""

def compare(
    candidates: _Float64Array,
    incumbents: _Float64Array,
    alpha: float,
    eta: float,
    n_resamples: int,
    seeds: numpy.typing.NDArray[numpy.uint64],
    distribution: bool,
    interruptible: bool,
    /,
) -> tuple[
    _Float64Array, _Float64Array, _Float64Array, _Float64Array | None, _Float64Array, _Float64Array
]:
    """The comparisons behind kovalin.compare, on checked private copies:
    groups (G, m, n) against incumbents (G, n) with one seed each; returns
    lci, uci, standard_error, differences or None, candidate and incumbent
    CVaRs."""

def cvar_rows(
    samples: _Float64Array, alpha: float, interruptible: bool, release: bool, /
) -> _Float64Array | None:
    """The CVaR of each row behind kovalin.cvar; None when a value is NaN.
    With ``release`` it computes without the lock, on a private copy."""

def cma_default_lambda(d: int, /) -> int:
    """CMA-ES's default population for d coordinates: 4 + floor(3 ln d)."""

def cma_parameters(
    d: int, lambda_: int, /
) -> tuple[_Float64Array, int, float, float, float, float, float, float, float, int]:
    """CMA-ES's default parameters (Hansen's tutorial, 2016): the lambda
    weights, mu, mu_eff, c_sigma, d_sigma, c_c, c_1, c_mu, chi_n and the
    generations between eigendecompositions."""

def cma_sample(
    mean: _Float64Array,
    sigma: float,
    B: _Float64Array,
    D: _Float64Array,
    generator: numpy.typing.NDArray[numpy.uint64],
    lambda_: int,
    /,
) -> tuple[_Float64Array, _Float64Array, numpy.typing.NDArray[numpy.uint64]]:
    """A generation: z (lambda, d) standard normals by the polar method from
    the PCG64 at ``generator`` (state high, state low, inc high, inc low),
    the candidates mean + sigma B (D z), and the generator's words after."""

def cma_update(
    mean: _Float64Array,
    sigma: float,
    C: _Float64Array,
    B: _Float64Array,
    D: _Float64Array,
    p_sigma: _Float64Array,
    p_c: _Float64Array,
    z: _Float64Array,
    order: numpy.typing.NDArray[numpy.uint64],
    generation: int,
    decompose: bool,
    /,
) -> tuple[_Float64Array, float, _Float64Array, _Float64Array, _Float64Array, _Float64Array, _Float64Array]:
    """The state after the generation z ranked by ``order`` (best first):
    new mean, sigma, C, B and D (from the new C when ``decompose``), p_sigma
    and p_c; ``ValueError`` when C or sigma is no longer finite and
    positive."""
