// The docstrings of the module's functions, after their text-signature
// header (which the module builds from each function's parameters).
#pragma once

namespace kovalin::py::docstrings {

// The paired resampling described here is why the lengths must agree: an index drawn for one array
// has to exist in the other. The wrap-around means that a base seed of 2^64 - 1 gives replicate 0
// that seed and replicate 1 the seed 0. Adjacent literals join without a break, so a line ends for
// the reader only where \n is written.
inline constexpr const char* bootstrap =
    "Computes the lower confidence limit (LCI) of the paired CVaR difference by percentile "
    "bootstrap.\n"
    "\n"
    "Each bootstrap replicate resamples indices with replacement, applies the same indices to "
    "both\n"
    "arrays, and records CVaR(z_c) - CVaR(z_cprime). Replicate `b` uses a PCG64 generator "
    "seeded\n"
    "with the base seed plus `b` (wrapping around modulo 2**64), so results are reproducible "
    "and independent of the number of threads.\n"
    "\n"
    "Args:\n"
    "    z_c (np.ndarray): 1D array of improvements for the candidate direction c.\n"
    "    z_cprime (np.ndarray): 1D array of improvements for the incumbent direction c'.\n"
    "    alpha (float): Quantile level for the CVaR computation, in (0, 1].\n"
    "    eta (float): Target percentile for the LCI (e.g., 0.05 for 95% confidence).\n"
    "    n_bootstrap (int): Number of bootstrap replicates.\n"
    "    seed (int | None): Base seed for the replicate generators. If None, the fixed seed 42 "
    "is used.\n"
    "\n"
    "Returns:\n"
    "    tuple[float, list[float]]: The LCI and the sorted bootstrap differences.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If `z_c` and `z_cprime` do not have the same length.";

// The tail is the tail_count() smallest samples: alpha 0.25 with 10 samples gives ceil(2.5) = 3
// values to average, and a tiny alpha still gives one. That minimum holds for zero samples too,
// where tail_mean() would raise a range fault, so the empty case has its own ValueError.
inline constexpr const char* cvar =
    "Computes the empirical lower tail Conditional Value at Risk (CVaR).\n"
    "\n"
    "Args:\n"
    "    samples (np.ndarray): 1D array of samples.\n"
    "    alpha (float): Quantile level for the tail, in (0, 1].\n"
    "\n"
    "Returns:\n"
    "    float: The empirical CVaR.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the samples array is empty.";

// The row formula puts all directions of one noise sample next to each other: with n_dirs = 3,
// sample 2 and direction 1 land in row 2 * 3 + 1 = 7, and 4 samples make 12 rows. Callers reshape
// by this order, so it is part of the contract.
inline constexpr const char* points =
    "Generates batched points perturbed by noise along given directions.\n"
    "\n"
    "Row `i * n_dirs + j` of the output is `x0 + noise_i * direction_j + env_noise_i`, where "
    "the\n"
    "product is elementwise when `noise_samples` is 2D.\n"
    "\n"
    "Args:\n"
    "    x0 (np.ndarray): 1D array with the base point.\n"
    "    directions (np.ndarray): 2D array of directions, one per row.\n"
    "    noise_samples (np.ndarray): 1D or 2D array of directional noise samples.\n"
    "    env_noise_samples (np.ndarray): 2D array of environmental noise samples.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 2D array of generated points of shape (n_samples * n_dirs, d).\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the dimensions of the input arrays do not match.\n"
    "    TypeError: If `noise_samples` is not a 1D or 2D NumPy array.";

} // namespace kovalin::py::docstrings
