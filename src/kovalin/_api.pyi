"""kovalin's native face: comparisons, CVaRs, the search's bases and thread
settings. Each function's documentation is its own (``help()``), from the
module's table."""

import typing

import numpy
import numpy.typing

_Float64Array = numpy.typing.NDArray[numpy.float64]
_Words = numpy.typing.NDArray[numpy.uint64]

def get_num_threads() -> int: ...
def set_num_threads(n: typing.SupportsIndex) -> int: ...
def pool_size() -> int: ...
def selection_path() -> str: ...
def orthonormal_rows(rows: _Float64Array) -> _Float64Array: ...
def compare(
    candidates: _Float64Array,
    incumbents: _Float64Array,
    alpha: float,
    eta: float,
    n_resamples: int,
    seeds: _Words,
    distribution: bool,
    interruptible: bool,
) -> tuple[
    _Float64Array, _Float64Array, _Float64Array, _Float64Array | None, _Float64Array, _Float64Array
]: ...
@typing.overload
def cvar_rows(
    samples: _Float64Array, alpha: float, interruptible: bool, release: bool, split: None = None
) -> _Float64Array | None: ...
@typing.overload
def cvar_rows(
    samples: _Float64Array, alpha: float, interruptible: bool, release: bool, split: int
) -> tuple[_Float64Array, _Float64Array, _Float64Array] | None: ...
def risk_limits(
    samples: _Float64Array, alpha: float, level: float, n_resamples: int, seeds: _Words, interruptible: bool
) -> tuple[_Float64Array, _Float64Array, _Float64Array]: ...
def cma_default_lambda(d: int) -> int: ...
def cma_parameters(
    d: int, lambda_: int
) -> tuple[_Float64Array, int, float, float, float, float, float, float, float, int]: ...
def cma_sample(
    mean: _Float64Array, sigma: float, B: _Float64Array, D: _Float64Array, generator: _Words, lambda_: int
) -> tuple[_Float64Array, _Float64Array, _Words]: ...
def cma_update(
    mean: _Float64Array,
    sigma: float,
    C: _Float64Array,
    B: _Float64Array,
    D: _Float64Array,
    p_sigma: _Float64Array,
    p_c: _Float64Array,
    z: _Float64Array,
    order: _Words,
    generation: int,
    decompose: bool,
    parameters: _Float64Array,
) -> tuple[_Float64Array, float, _Float64Array, _Float64Array, _Float64Array, _Float64Array, _Float64Array]: ...
