// The tail count and tail mean shared by the CVaR and the bootstrap.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "kernels/views.hpp"

namespace kovalin {

// Converts to an unsigned 64-bit integer with saturation: NaN and values
// below zero give 0, 2^64 and above give 2^64 - 1.
[[nodiscard]] std::uint64_t saturate_to_u64(double x) noexcept;

// k = ceil(alpha * n), saturated, at least 1. No tolerance: rounding of the
// product is part of the rule.
[[nodiscard]] std::uint64_t tail_count(double alpha, std::uint64_t n) noexcept;

// Copies `from` to `to` and tells whether any value is NaN, in one pass.
[[nodiscard]] bool copy_finding_nan(DoubleRun from, double* to) noexcept;

// The mean of v[0, k), summed in position order into one accumulator: the
// tail mean's last step, once the selection has put the k smallest there.
[[nodiscard]] double front_mean(const double* v, std::uint64_t k) noexcept;

// front_mean() of two fronts at once, each summed in its own order: the two
// sums do not wait on each other.
[[nodiscard]] std::pair<double, double> front_means(const double* a, const double* b,
                                                    std::uint64_t k) noexcept;

// Mean of the k smallest values of `v`, which it rearranges, with room for a
// second copy (`spare`, as long as v), which the selection may leave the
// tail in (kernels/select.hpp); `has_nan` says whether `v` holds a NaN
// (callers note it while filling `v`, saving a pass). Raises the
// selection-range fault when k > n, then the unordered-comparison fault
// when n >= 2 and a value is NaN.
[[nodiscard]] double tail_mean(std::span<double> v, std::span<double> spare, std::uint64_t k,
                               bool has_nan);

// The same mean of the samples, bit for bit, with the same faults, selected
// into `working` (as many values as the samples) without
// copying what the selection leaves behind (kernels/select_front.hpp).
[[nodiscard]] double tail_mean_from(DoubleRun samples, std::uint64_t k, std::span<double> working);

} // namespace kovalin
