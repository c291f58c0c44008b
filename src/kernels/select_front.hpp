// Selection of the values in front of a position of borrowed samples into a
// working copy, its first round taken straight from the samples.
//
// select_front() of a copy of the samples starts by partitioning the whole
// copy. Where that round goes on to the left part, the common case of a
// small tail, it keeps only the values in front of its pivot
// (kernels/front_partition.hpp), and those can be read from the samples
// themselves: the copy and the round become the two passes of that round,
// the count also looking for NaN, and the values behind the pivot are never
// copied. A round that goes on to the right part, a selection that does not
// start with a partition, and the scalar path copy everything first.
#pragma once

#include <cstddef>
#include <span>

#include "kernels/views.hpp"

namespace kovalin {

// Selects position t (< samples.size()) of the samples into `working`, which
// holds as many values: afterwards
// working[0, t] is what select_nth(a copy of the samples, t) leaves there,
// bit for bit, and what follows is unspecified. Returns whether a sample is
// NaN: then, of two or more, nothing is selected and `working` is
// unspecified (a single sample is copied as it is). Long samples look for a
// stop as they go (Interrupted).
[[nodiscard]] bool select_front_from(DoubleRun samples, std::span<double> working, std::size_t t);

} // namespace kovalin
