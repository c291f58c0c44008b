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

} // namespace kovalin
