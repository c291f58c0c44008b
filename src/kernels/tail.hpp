// The tail count and tail mean shared by the CVaR and the bootstrap.
#pragma once

#include <cstdint>
#include <span>

namespace kovalin {

// Converts to an unsigned 64-bit integer with saturation: NaN and values
// below zero give 0, 2^64 and above give 2^64 - 1.
[[nodiscard]] std::uint64_t saturate_to_u64(double x) noexcept;

// k = ceil(alpha * n), saturated, at least 1. No tolerance: rounding of the
// product is part of the rule.
[[nodiscard]] std::uint64_t tail_count(double alpha, std::uint64_t n) noexcept;

// Whether any value is NaN.
[[nodiscard]] bool contains_nan(std::span<const double> values) noexcept;

// Mean of the k smallest values of `v`, which it rearranges. Raises the
// selection-range fault when k > n, the unordered-comparison fault when
// n >= 2 and a value is NaN.
[[nodiscard]] double tail_mean(std::span<double> v, std::uint64_t k);

} // namespace kovalin
