/*
 * Turns a sample view into one contiguous run, copies it in spans while noting any NaN, and hands
 * copy and flag to the tail mean; errors return before anything is allocated.
 */
#include "kernels/cvar.hpp"

#include <algorithm>
#include <string>

#include "core/fault.hpp"
#include "kernels/allocation.hpp"
#include "kernels/stop_points.hpp"
#include "kernels/tail.hpp"

namespace kovalin {

Outcome<double> lower_tail_cvar(const VectorView& samples, double alpha) {
    auto run = samples.contiguous_slice();
    if (!run.ok()) return run.error();
    const auto values = run.value();
    if (values.empty())
        return CallError{CallError::Kind::value_error, "Samples array cannot be empty."};
    const auto k = tail_count(alpha, values.size());
    const auto working =
        allocate_floats(values.size(), [] { return std::string("a working copy of the samples"); });
    // The copy of a long sample looks for a stop as it goes.
    bool has_nan = false;
    for (std::size_t start = 0; start < values.size(); start += stop_span) {
        if (start > 0) stop_if_requested();
        const std::size_t count = std::min(stop_span, values.size() - start);
        // A NaN in one span stays noted through the later ones, which are still copied.
        has_nan |= copy_finding_nan(DoubleRun(values.bytes() + start * sizeof(double), count),
                                    working.data() + start);
    }
    // A sample of exactly one span looks only here; a shorter one never does.
    if (values.size() >= stop_span) stop_if_requested();
    return tail_mean(working.span(), k, has_nan);
}

} // namespace kovalin
