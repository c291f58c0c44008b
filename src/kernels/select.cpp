#include "kernels/select.hpp"

#include "kernels/arrange.hpp"
#include "kernels/front_partition.hpp"
#include "kernels/short_sort.hpp"
#include "kernels/stop_points.hpp"

namespace kovalin {
namespace {

using namespace arrange;

// These constants fix the arrangement of the values in front of the selected
// position, and so the rounding of the tail sum: changing one changes results
// bit for bit (the reference vectors catch it).
//
// Ranges of at most this many values are finished by straight insertion's
// stable sort (kernels/short_sort.hpp).
constexpr size_t small_range = 16;
static_assert(small_range <= short_sort_most, "the short sort finishes these ranges");
// Quickselect rounds before the deterministic median of ninthers takes over,
// which keeps the worst case linear.
constexpr int quickselect_rounds = 16;
// The median of ninthers samples a middle stripe of f = m / divisor values
// (with 4 f more on each side): a twelfth of ranges up to 1024 values, a
// sixty-fourth up to 131072, a thousand-and-twenty-fourth beyond.
constexpr size_t ninthers_small = 1024;
constexpr size_t ninthers_medium = 131072;
constexpr size_t ninthers_small_divisor = 12;
constexpr size_t ninthers_medium_divisor = 64;
constexpr size_t ninthers_large_divisor = 1024;

void select_range(double* v, size_t lo, size_t hi, size_t t);

[[nodiscard]] size_t median_index(const double* v, size_t a, size_t b, size_t c) noexcept {
    if (v[c] < v[a]) std::swap(a, c);
    if (v[c] < v[b]) return c;
    if (v[b] < v[a]) return a;
    return b;
}

// Puts a median-like value of nine positions at e, with at most one exchange.
void ninther(double* v, size_t a, size_t b, size_t c, size_t d, size_t e, size_t f, size_t g,
             size_t h, size_t i) noexcept {
    b = median_index(v, a, b, c);
    h = median_index(v, g, h, i);
    if (v[h] < v[b]) std::swap(b, h);
    if (v[f] < v[d]) std::swap(d, f);
    if (v[e] < v[d]) {
        // d stays
    } else if (v[f] < v[e]) {
        d = f;
    } else {
        if (v[e] < v[b])
            std::swap(v[e], v[b]);
        else if (v[h] < v[e])
            std::swap(v[e], v[h]);
        return;
    }
    if (v[d] < v[b])
        d = b;
    else if (v[h] < v[d])
        d = h;
    std::swap(v[d], v[e]);
}

// Median of ninthers; returns the pivot's final position.
[[nodiscard]] size_t ninthers_partition(double* v, size_t lo, size_t hi) {
    const size_t m = hi - lo;
    const size_t f = m <= ninthers_small    ? m / ninthers_small_divisor
                     : m <= ninthers_medium ? m / ninthers_medium_divisor
                                            : m / ninthers_large_divisor;
    const size_t half = f / 2;
    const size_t left = lo + m / 2 - half;
    const size_t right = left + f;
    const size_t gap = (m - 9 * f) / 4;
    size_t a = left - 4 * f - gap;
    size_t b = right + gap;
    for (size_t i = left; i < right; ++i, a += 3, b += 3)
        ninther(v, a, i - f, b, a + 1, i, b + 1, a + 2, i + f, b + 2);
    select_range(v, left, right, left + half);
    return lo + partition(v, lo, hi, left + half, Less{});
}

// Deterministic selection: linear in the worst case.
void select_range(double* v, size_t lo, size_t hi, size_t t) {
    for (;;) {
        const size_t m = hi - lo;
        if (m >= stop_span) stop_if_requested();
        if (m <= small_range) {
            if (m >= 2) short_sort(v, lo, hi);
            return;
        }
        if (t == hi - 1) {
            std::swap(v[first_max(v, lo, hi)], v[hi - 1]);
            return;
        }
        if (t == lo) {
            std::swap(v[first_min(v, lo, hi)], v[lo]);
            return;
        }
        const size_t q = ninthers_partition(v, lo, hi);
        if (q == t) return;
        if (q > t)
            hi = q;
        else
            lo = q + 1;
    }
}

// Where `front_only`, the rounds that do not go on to the right of their
// pivot keep only the values in front of it (kernels/front_partition.hpp).
template <bool front_only, class Test>
[[nodiscard]] size_t round_partition(double* v, size_t lo, size_t hi, size_t p, size_t t) {
    if constexpr (front_only)
        return partition_front<Test>(v, lo, hi, p, t);
    else
        return partition(v, lo, hi, p, Test{});
}

// Returns the buffer that holds the front: v, or `spare` (as long as v, or
// null) where a round kept its front there.
template <bool front_only>
[[nodiscard]] double* quickselect(double* v, double* spare, size_t lo, size_t hi, size_t t,
                                  int rounds) {
    bool has_left_pivot = false; // value of the pivot just left of [lo, hi)
    double left_pivot = 0.0;
    for (;;) {
        const size_t m = hi - lo;
        if (m >= stop_span) stop_if_requested();
        if (m <= small_range) {
            if (m >= 2) short_sort(v, lo, hi);
            return v;
        }
        if (rounds == 0) {
            select_range(v, lo, hi, t);
            return v;
        }
        --rounds;
        const size_t p = pivot(v, lo, hi);
        if (has_left_pivot && !(left_pivot < v[p])) {
            // The pivot equals the smallest value of the range: split off its copies.
            const size_t c = round_partition<front_only, NotGreater>(v, lo, hi, p, t);
            if (lo + c >= t) return v;
            lo += c + 1;
            has_left_pivot = false;
            continue;
        }
        size_t c = 0;
        if (front_only && spare != nullptr && lo == 0) {
            bool kept = false;
            c = partition_front_keeping_first(v, spare, hi, p, t, kept);
            if (kept) std::swap(v, spare);
        } else {
            c = round_partition<front_only, Less>(v, lo, hi, p, t);
        }
        const size_t q = lo + c;
        if (q < t) {
            left_pivot = v[q];
            has_left_pivot = true;
            lo = q + 1;
        } else if (q > t) {
            hi = q;
        } else {
            return v;
        }
    }
}

template <bool front_only>
[[nodiscard]] double* select_entry(std::span<double> values, std::size_t t, double* spare) {
    double* v = values.data();
    const size_t n = values.size();
    if (t == n - 1)
        std::swap(v[first_max(v, 0, n)], v[n - 1]);
    else if (t == 0)
        std::swap(v[first_min(v, 0, n)], v[0]);
    else
        return quickselect<front_only>(v, spare, 0, n, t, quickselect_rounds);
    return v;
}

} // namespace

void select_nth(std::span<double> values, std::size_t t) {
    (void)select_entry<false>(values, t, nullptr);
}

void select_front(std::span<double> values, std::size_t t) {
    (void)select_entry<true>(values, t, nullptr);
}

double* select_front(std::span<double> values, std::size_t t, std::span<double> spare) {
    return select_entry<true>(values, t, spare.data());
}

bool selection_starts_with_partition(std::size_t n, std::size_t t) noexcept {
    return n > small_range && t != 0 && t != n - 1;
}

double* select_front_after_first_round(std::span<double> front, std::size_t t,
                                       std::span<double> spare) {
    return quickselect<true>(front.data(), spare.data(), 0, front.size(), t,
                             quickselect_rounds - 1);
}

} // namespace kovalin
