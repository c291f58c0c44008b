// In-place selection of the value at one position, in a fixed arrangement.
//
// The arrangement of the values left in front of position t fixes the rounding
// of the tail sum, so every step that moves a value is part of the contract:
// an introspective quickselect (16 rounds, then median of ninthers).
#pragma once

#include <cstddef>
#include <span>

namespace kovalin {

// Rearranges `v` so that v[t] is its (t+1)-th smallest value, no value before
// it is greater and none after it is less. Requires t < v.size() and no NaN in
// `v` (the caller checks, so plain `<` serves as the ordering rule). Long
// ranges look for a stop between rounds (Interrupted).
void select_nth(std::span<double> v, std::size_t t);

// Whether select_nth() of n values at t starts by partitioning all of them
// around pivot() (and not with an extreme's search or an insertion sort).
[[nodiscard]] bool selection_starts_with_partition(std::size_t n, std::size_t t) noexcept;

// Rearranges v (no NaN) so that v[0, t] is what select_nth(v, t) leaves
// there, bit for bit; what follows is unspecified, which lets the rounds
// that do not go on to the right keep only the values in front of their
// pivot (kernels/front_partition.hpp). The tail mean observes no more.
void select_front(std::span<double> v, std::size_t t);

// select_front() with room for a second copy: `spare`, as long as v, lets
// the first rounds keep their front there without counting it first
// (kernels/front_partition.hpp). Returns where v[0, t] is left, bit for bit
// as select_nth(v, t) leaves it: v or spare; what follows there, and the
// other buffer, are unspecified.
[[nodiscard]] double* select_front(std::span<double> v, std::size_t t, std::span<double> spare);

// select_front()'s rounds after a first round of its quickselect that went
// on to the left part: `front` is v[0, q), with q > t the first pivot's
// position (kernels/select_front.hpp and kernels/gathered_round.hpp take
// that round from borrowed samples and from the inputs of a resample).
// `spare` as in select_front(), or empty; returns where front[0, t] is left.
[[nodiscard]] double* select_front_after_first_round(std::span<double> front, std::size_t t,
                                                     std::span<double> spare);

} // namespace kovalin
