// The empirical lower-tail CVaR of a sample.
#pragma once

#include "core/call_error.hpp"
#include "kernels/views.hpp"

namespace kovalin {

// Mean of the ceil(alpha * n) smallest samples (at least one). The samples
// are copied before they are rearranged; the caller's array is never written.
[[nodiscard]] Outcome<double> lower_tail_cvar(const VectorView& samples, double alpha);

} // namespace kovalin
