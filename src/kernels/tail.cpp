#include "kernels/tail.hpp"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <string>

#include "core/fault.hpp"
#include "kernels/select.hpp"
#include "kernels/select_front.hpp"

namespace kovalin {

std::uint64_t saturate_to_u64(double x) noexcept {
    if (!(x > 0.0)) return 0; // NaN, negatives and both zeros
    if (x >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

std::uint64_t tail_count(double alpha, std::uint64_t n) noexcept {
    const double p = alpha * static_cast<double>(n);
    const std::uint64_t k = saturate_to_u64(std::ceil(p));
    return k > 1 ? k : 1;
}

bool copy_finding_nan(DoubleRun from, double* to) noexcept {
    const std::size_t n = from.size();
    std::size_t i = 0;
    bool found = false;
#if defined(__SSE2__)
    // Four values a step in two registers (SSE2 is in every x86-64): the
    // copy moves bits, and an unordered compare flags a NaN in either half.
    const std::byte* const source = from.bytes();
    __m128d unordered = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4) {
        const __m128d a =
            _mm_loadu_pd(reinterpret_cast<const double*>(source + i * sizeof(double)));
        const __m128d b =
            _mm_loadu_pd(reinterpret_cast<const double*>(source + (i + 2) * sizeof(double)));
        _mm_storeu_pd(to + i, a);
        _mm_storeu_pd(to + i + 2, b);
        unordered = _mm_or_pd(unordered, _mm_cmpunord_pd(a, b));
    }
    found = _mm_movemask_pd(unordered) != 0;
#endif
    for (; i < n; ++i) {
        const double x = from[i];
        to[i] = x;
        found |= (x != x);
    }
    return found;
}

namespace {

void check_position(std::uint64_t k, std::uint64_t n) {
    if (k - 1 >= n)
        Fault::raise("selection position " + std::to_string(k - 1) +
                     " is out of range for a sequence of length " + std::to_string(n));
}

// Every value meets a comparison when n >= 2, so a NaN anywhere fails the
// selection; knowing it up front lets the selection compare with plain `<`.
void check_comparable(bool has_nan, std::uint64_t n) {
    if (n >= 2 && has_nan) raise_unordered_comparison();
}

} // namespace

double front_mean(const double* v, std::uint64_t k) noexcept {
    double sum = -0.0;
    for (std::uint64_t i = 0; i < k; ++i)
        sum += v[i];
    return sum / static_cast<double>(k);
}

std::pair<double, double> front_means(const double* a, const double* b, std::uint64_t k) noexcept {
    double sum_a = -0.0, sum_b = -0.0;
    for (std::uint64_t i = 0; i < k; ++i) {
        sum_a += a[i];
        sum_b += b[i];
    }
    const double count = static_cast<double>(k);
    return {sum_a / count, sum_b / count};
}

double tail_mean(std::span<double> v, std::span<double> spare, std::uint64_t k, bool has_nan) {
    check_position(k, v.size());
    check_comparable(has_nan, v.size());
    return front_mean(select_front(v, k - 1, spare), k);
}

double tail_mean_from(DoubleRun samples, std::uint64_t k, std::span<double> working) {
    check_position(k, samples.size());
    check_comparable(select_front_from(samples, working, k - 1), samples.size());
    return front_mean(working.data(), k);
}

} // namespace kovalin
