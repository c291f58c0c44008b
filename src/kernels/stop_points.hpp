// How often long kernel work looks for a stop (Ctrl-C), so that it ends
// within milliseconds at any size: at least once per this many values that
// a loop touches (a fraction of a millisecond of work), and never inside the
// short loops, where the look would cost time.
#pragma once

#include <cstddef>

#include "core/interrupt.hpp"

namespace kovalin {

inline constexpr std::size_t stop_span = std::size_t{1} << 18;
// Random reads from memory beyond the caches (the resampling of long
// inputs) cost about sixteen times as much per value.
inline constexpr std::size_t gather_stop_span = stop_span / 16;

} // namespace kovalin
