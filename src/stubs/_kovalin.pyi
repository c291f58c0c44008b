"""Fast lower-tail CVaR, paired bootstrap confidence limits and batched noisy points."""

import numpy
import numpy.typing

__all__ = [
    "paired_percentile_bootstrap_lci_fast",
    "lower_tail_cvar_empirical_fast",
    "generate_batched_points_fast",
]

_Float64Array = numpy.typing.NDArray[numpy.float64]

def paired_percentile_bootstrap_lci_fast(
    z_c: _Float64Array,
    z_cprime: _Float64Array,
    alpha: float,
    eta: float,
    n_bootstrap: int,
    seed: int | None = None,
) -> tuple[float, list[float]]:
    """Computes the lower confidence limit (LCI) of the paired CVaR difference by percentile bootstrap.

    Replicate `b` resamples both arrays with the same indices, drawn from a
    PCG64 generator seeded with `seed + b` (modulo 2**64; None means 42):
    independent decisions need seeds at least `n_bootstrap` apart.

    Returns:
        The LCI and the ascending list of all bootstrap differences.

    Raises:
        TypeError: An argument of the wrong type, or a non-contiguous array.
        ValueError: If `z_c` and `z_cprime` do not have the same length.
        NativeFault: A NaN drawn into a resample ("bad optional access"),
            `alpha` above 1, `eta` above 1 or `n_bootstrap = 0`.
        MemoryError: The differences or a replicate's resamples cannot be allocated.
    """

def lower_tail_cvar_empirical_fast(samples: _Float64Array, alpha: float) -> float:
    """Computes the empirical lower tail Conditional Value at Risk (CVaR).

    The mean of the `ceil(alpha * n)` smallest samples (at least one).

    Raises:
        TypeError: `samples` is not a 1-D float64 array, or is not contiguous.
        ValueError: If the samples array is empty.
        NativeFault: A NaN among two or more samples ("bad optional access"),
            or `alpha` above 1.
        MemoryError: The working copy of the samples cannot be allocated.
    """

def generate_batched_points_fast(
    x0: _Float64Array,
    directions: _Float64Array,
    noise_samples: _Float64Array,
    env_noise_samples: _Float64Array,
) -> _Float64Array:
    """Generates batched points perturbed by noise along given directions.

    Row `i * n_dirs + j` is `((directions[j] * noise[i]) + x0) + env_noise_samples[i]`.

    Raises:
        TypeError: An argument of the wrong type, a non-contiguous `x0`, or a
            `noise_samples` that is not a 1-D or 2-D float64 array.
        ValueError: If the dimensions of the input arrays do not match.
        NativeFault: An empty `directions` or `x0` ("chunk_size must not be
            zero"), or a shape too large to exist.
        MemoryError: The output cannot be allocated.
    """
