// In-place ascending sort in a fixed arrangement.
//
// Sorting floats is only observable through where -0.0 and +0.0 land among
// equal zeros, but that is part of the results, so the arrangement is fixed:
// insertion for up to 20 values, otherwise a single run is kept (or reversed
// when strictly descending), else a pattern-defeating quicksort with sorting
// networks for short ranges and heapsort past the depth limit.
#pragma once

#include <span>

namespace kovalin {

// Sorts `v` into non-decreasing order. Requires no NaN in `v`. Long arrays
// look for a stop as they go (Interrupted).
void sort_ascending(std::span<double> v);

// The same result, bit for bit, sooner for long arrays. Only where -0.0 and
// +0.0 land among equal zeros tells two correct sorts apart, so when `v`
// does not hold both, a radix sort serves; otherwise sort_ascending() does.
// Requires no NaN in `v`.
void sort_ascending_quickly(std::span<double> v);

// Whether `v` holds both -0.0 and +0.0: only then can two correct sorts of
// it differ, so only then does the fixed arrangement matter.
[[nodiscard]] bool holds_both_zeros(std::span<const double> v) noexcept;

} // namespace kovalin
