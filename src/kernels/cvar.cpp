/*
 * Turns a sample view into its lower-tail mean, passing on a failed view's error before any count
 * or allocation.
 */
#include "kernels/cvar.hpp"

#include <algorithm>
#include <string>

#include "core/fault.hpp"
#include "kernels/allocation.hpp"
#include "kernels/tail.hpp"

namespace kovalin {

Outcome<double> lower_tail_cvar(const VectorView& samples, double alpha) {
    auto run = samples.contiguous_slice();
    if (!run.ok()) return run.error();
    const auto values = run.value();
    if (values.empty())
        return CallError{CallError::Kind::value_error, "Samples array cannot be empty."};
    // For example, 10 samples at alpha 0.25 give k = ceil(2.5) = 3, so the three smallest are
    // averaged.
    const auto k = tail_count(alpha, values.size());
    const auto working =
        allocate_floats(values.size(), [] { return std::string("a working copy of the samples"); });
    return tail_mean_from(values, k, working.span());
}

} // namespace kovalin
