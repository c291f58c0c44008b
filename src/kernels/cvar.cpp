#include "cvar.hpp"

#include <memory>

#include "tail.hpp"

namespace kovalin {

Outcome<double> lower_tail_cvar(const VectorView& samples, double alpha) {
    auto run = samples.contiguous_slice();
    if (!run.ok()) return run.error();
    const auto values = run.value();
    if (values.empty())
        return CallError{CallError::Kind::value_error, "Samples array cannot be empty."};
    const auto k = tail_count(alpha, values.size());
    // Uninitialised: the copy fills every slot.
    const std::unique_ptr<double[]> working(new double[values.size()]);
    const bool has_nan = copy_finding_nan(values, working.get());
    return tail_mean(std::span(working.get(), values.size()), k, has_nan);
}

} // namespace kovalin
