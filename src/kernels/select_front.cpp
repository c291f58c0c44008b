#include "kernels/select_front.hpp"

#include "kernels/arrange.hpp"
#include "kernels/front_partition.hpp"
#include "kernels/keep_steps.hpp"
#include "kernels/select.hpp"
#include "kernels/tail.hpp"

namespace kovalin {
namespace {

// Copies the samples to `working`; tells whether one is NaN.
[[nodiscard]] bool copy_all(DoubleRun samples, std::span<double> working) {
    bool nan = false;
    arrange::front::in_pieces(samples, [&](DoubleRun piece, std::size_t start) {
        nan |= copy_finding_nan(piece, working.data() + start);
    });
    return nan;
}

#if defined(__x86_64__)
template <class Steps>
bool select_with(DoubleRun samples, std::span<double> working, std::size_t t) {
    using arrange::Less;
    const std::size_t n = samples.size();
    const std::size_t p = arrange::pivot(samples, 0, n);
    const double pivot_value = samples[p];
    bool nan = false;
    const std::size_t below =
        arrange::front::count<Steps, Less>(samples, pivot_value, t, nan, true);
    if (nan) return true;
    if (below < t) {
        // The round goes on to the right part: the whole copy, as select_front() takes it.
        (void)copy_all(samples, working);
        select_front(working.first(n), t);
        return false;
    }
    const std::size_t q =
        arrange::front::keep<Steps, Less>(samples, p, pivot_value, working.data());
    if (q > t) (void)select_front_after_first_round(working.first(q), t, {});
    return false;
}
#endif

} // namespace

bool select_front_from(DoubleRun samples, std::span<double> working, std::size_t t) {
    const std::size_t n = samples.size();
#if defined(__x86_64__)
    // The scalar steps were slower than the copy and the partition they replace.
    if (arrange::partition_path() != arrange::Isa::scalar && selection_starts_with_partition(n, t))
        return select_with<arrange::keep_steps::Avx2>(samples, working, t);
#endif
    const bool nan = copy_all(samples, working);
    if (!nan || n < 2) select_front(working.first(n), t);
    return nan;
}

} // namespace kovalin
