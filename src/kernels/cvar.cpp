#include "kernels/cvar.hpp"

#include <string>

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "kernels/allocation.hpp"
#include "kernels/tail.hpp"

namespace kovalin {
namespace {

// Samples from which the copy takes tens of milliseconds and the selection
// longer: from here on a Ctrl-C is looked for between the two.
constexpr std::size_t long_phase = std::size_t{1} << 22;

} // namespace

Outcome<double> lower_tail_cvar(const VectorView& samples, double alpha) {
    auto run = samples.contiguous_slice();
    if (!run.ok()) return run.error();
    const auto values = run.value();
    if (values.empty())
        return CallError{CallError::Kind::value_error, "Samples array cannot be empty."};
    const auto k = tail_count(alpha, values.size());
    const auto working =
        allocate_floats(values.size(), [] { return std::string("a working copy of the samples"); });
    const bool has_nan = copy_finding_nan(values, working.data());
    // Long enough to be worth stopping between the copy and the selection.
    if (values.size() >= long_phase) stop_if_requested();
    return tail_mean(working.span(), k, has_nan);
}

} // namespace kovalin
