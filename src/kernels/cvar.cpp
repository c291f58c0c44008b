#include "cvar.hpp"

#include <vector>

#include "tail.hpp"

namespace kovalin {

Outcome<double> lower_tail_cvar(const VectorView& samples, double alpha) {
    auto run = samples.contiguous_slice();
    if (!run.ok()) return run.error();
    const auto values = run.value();
    if (values.empty())
        return CallError{CallError::Kind::value_error, "Samples array cannot be empty."};
    const auto k = tail_count(alpha, values.size());
    std::vector<double> working(values.begin(), values.end());
    return tail_mean(working, k);
}

} // namespace kovalin
