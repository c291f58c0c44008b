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
    """Computes the lower confidence limit (LCI) of the paired CVaR difference by percentile bootstrap."""

def lower_tail_cvar_empirical_fast(samples: _Float64Array, alpha: float) -> float:
    """Computes the empirical lower tail Conditional Value at Risk (CVaR)."""

def generate_batched_points_fast(
    x0: _Float64Array,
    directions: _Float64Array,
    noise_samples: _Float64Array,
    env_noise_samples: _Float64Array,
) -> _Float64Array:
    """Generates batched points perturbed by noise along given directions."""
