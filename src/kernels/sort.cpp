#include "kernels/sort.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "kernels/arrange.hpp"
#include "kernels/stop_points.hpp"

namespace kovalin {
namespace {

using namespace arrange;

// These constants fix where -0.0 and +0.0 land among equal zeros, which is part
// of the results: changing one changes results bit for bit (the reference
// vectors catch it).
//
// Up to this many values the whole sort is one straight insertion.
constexpr size_t insertion_only = 20;
// Quicksort ranges of at most this many values are finished by small_sort.
constexpr size_t small_range = 32;
// small_sort presorts ranges below this length whole, longer ones in two
// halves (each of 9 to 16 values) that it then merges.
constexpr size_t merge_halves_from = 18;
// Presorting runs the 13-input network on the first 13 values of a range of
// at least 13, else the 9-input one on at least 9, then inserts the rest.

using Pair = std::uint8_t[2];

constexpr Pair network9[] = {{0, 3}, {1, 7}, {2, 5}, {4, 8}, {0, 7}, {2, 4}, {3, 8}, {5, 6}, {0, 2},
                             {1, 3}, {4, 5}, {7, 8}, {1, 4}, {3, 6}, {5, 7}, {0, 1}, {2, 4}, {3, 5},
                             {6, 8}, {2, 3}, {4, 5}, {6, 7}, {1, 2}, {3, 4}, {5, 6}};

constexpr Pair network13[] = {
    {0, 12}, {1, 10}, {2, 9},   {3, 7},   {5, 11}, {6, 8}, {1, 6},  {2, 3},   {4, 11},
    {7, 9},  {8, 10}, {0, 4},   {1, 2},   {3, 6},  {7, 8}, {9, 10}, {11, 12}, {4, 6},
    {5, 9},  {8, 11}, {10, 12}, {0, 5},   {3, 8},  {4, 7}, {6, 11}, {9, 10},  {0, 1},
    {2, 5},  {6, 9},  {7, 8},   {10, 11}, {1, 3},  {2, 4}, {5, 6},  {9, 10},  {1, 2},
    {3, 4},  {5, 7},  {6, 8},   {2, 3},   {4, 5},  {6, 7}, {8, 9},  {3, 4},   {5, 6}};

template <size_t N>
void apply_network(double* v, size_t a, const Pair (&network)[N]) noexcept {
    for (const auto& [i, j] : network)
        if (v[a + j] < v[a + i]) std::swap(v[a + i], v[a + j]);
}

void presort(double* v, size_t a, size_t b) noexcept {
    const size_t w = b - a;
    if (w >= 13) {
        apply_network(v, a, network13);
        insert(v, a, b, 13);
    } else if (w >= 9) {
        apply_network(v, a, network9);
        insert(v, a, b, 9);
    } else if (w >= 2) {
        insert(v, a, b, 1);
    }
}

// Stable merge of the sorted runs [lo, mid) and [mid, hi), at most 32 values.
void merge(double* v, size_t lo, size_t mid, size_t hi) noexcept {
    double out[small_range];
    size_t l = lo, r = mid, o = 0;
    while (l < mid && r < hi)
        out[o++] = v[r] < v[l] ? v[r++] : v[l++];
    while (l < mid)
        out[o++] = v[l++];
    while (r < hi)
        out[o++] = v[r++];
    std::copy(out, out + o, v + lo);
}

void small_sort(double* v, size_t lo, size_t hi) noexcept {
    const size_t m = hi - lo;
    if (m < 2) return;
    if (m < merge_halves_from) {
        presort(v, lo, hi);
        return;
    }
    const size_t k = m / 2;
    presort(v, lo, lo + k);
    presort(v, lo + k, hi);
    merge(v, lo, lo + k, hi);
}

void sift(double* v, size_t lo, size_t end, size_t x) noexcept {
    for (;;) {
        size_t c = 2 * x + 1;
        if (c >= end) return;
        if (c + 1 < end && v[lo + c] < v[lo + c + 1]) ++c;
        if (!(v[lo + x] < v[lo + c])) return;
        std::swap(v[lo + x], v[lo + c]);
        x = c;
    }
}

void heap_sort(double* v, size_t lo, size_t hi) noexcept {
    const size_t m = hi - lo;
    for (size_t j = m + m / 2; j-- > 0;) {
        if (j >= m) {
            sift(v, lo, m, j - m);
        } else {
            std::swap(v[lo], v[lo + j]);
            sift(v, lo, j, 0);
        }
    }
}

// `has_left_pivot`/`left_pivot`: the pivot placed just left of [lo, hi), if any.
void quicksort(double* v, size_t lo, size_t hi, bool has_left_pivot, double left_pivot,
               unsigned limit) {
    for (;;) {
        if (hi - lo >= stop_span) stop_if_requested();
        if (hi - lo <= small_range) {
            small_sort(v, lo, hi);
            return;
        }
        if (limit == 0) {
            heap_sort(v, lo, hi);
            return;
        }
        --limit;
        const size_t p = pivot(v, lo, hi);
        if (has_left_pivot && !(left_pivot < v[p])) {
            // Values equal to the pivot are final: skip them.
            lo += partition(v, lo, hi, p, NotGreater{}) + 1;
            has_left_pivot = false;
            continue;
        }
        const size_t q = lo + partition(v, lo, hi, p, Less{});
        quicksort(v, lo, q, has_left_pivot, left_pivot, limit);
        left_pivot = v[q];
        has_left_pivot = true;
        lo = q + 1;
    }
}

} // namespace

void sort_ascending(std::span<double> values) {
    double* v = values.data();
    const size_t n = values.size();
    if (n < 2) return;
    if (n <= insertion_only) {
        insert(v, 0, n, 1);
        return;
    }
    const bool descending = v[1] < v[0];
    size_t r = 2;
    if (descending)
        while (r < n && v[r] < v[r - 1])
            ++r;
    else
        while (r < n && !(v[r] < v[r - 1]))
            ++r;
    if (r == n) {
        if (descending) std::reverse(v, v + n);
        return;
    }
    const unsigned limit = 2 * static_cast<unsigned>(std::bit_width(n) - 1);
    quicksort(v, 0, n, false, 0.0, limit);
}

namespace {

// Below this length the fixed arrangement is as quick as the radix passes.
constexpr size_t radix_from = 1024;
constexpr unsigned radix_bits = 8;
constexpr size_t buckets = size_t{1} << radix_bits;
constexpr unsigned passes = 64 / radix_bits;

// A key whose unsigned order is the order of the floats (-0.0 just below +0.0).
[[nodiscard]] std::uint64_t key_of(double x) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

[[nodiscard]] double value_of(std::uint64_t key) noexcept {
    return std::bit_cast<double>(key >> 63 ? key & ~(std::uint64_t{1} << 63) : ~key);
}

// Least significant digit first, skipping digits every key shares.
[[nodiscard]] bool radix_sort(std::span<double> v) {
    const size_t n = v.size();
    const std::unique_ptr<std::uint64_t[]> memory(new (std::nothrow) std::uint64_t[2 * n]);
    if (!memory) return false;
    std::uint64_t* keys = memory.get();
    std::uint64_t* other = keys + n;
    static_assert(passes * radix_bits == 64);
    size_t counts[passes][buckets] = {};
    for (size_t i = 0; i < n; ++i) {
        if (i % stop_span == 0) stop_if_requested();
        const std::uint64_t key = key_of(v[i]);
        keys[i] = key;
        for (unsigned p = 0; p < passes; ++p)
            ++counts[p][(key >> (p * radix_bits)) & (buckets - 1)];
    }
    for (unsigned p = 0; p < passes; ++p) {
        size_t* const count = counts[p];
        if (count[(keys[0] >> (p * radix_bits)) & (buckets - 1)] == n) continue;
        size_t offset = 0;
        for (size_t b = 0; b < buckets; ++b)
            offset += std::exchange(count[b], offset);
        for (size_t start = 0; start < n; start += stop_span) {
            stop_if_requested();
            const size_t end = std::min(n, start + stop_span);
            for (size_t i = start; i < end; ++i)
                other[count[(keys[i] >> (p * radix_bits)) & (buckets - 1)]++] = keys[i];
        }
        std::swap(keys, other);
    }
    for (size_t i = 0; i < n; ++i)
        v[i] = value_of(keys[i]);
    return true;
}

} // namespace

bool holds_both_zeros(std::span<const double> v) noexcept {
    bool negative_zero = false, positive_zero = false;
    for (const double x : v) {
        const auto bits = std::bit_cast<std::uint64_t>(x);
        negative_zero |= bits == (std::uint64_t{1} << 63);
        positive_zero |= bits == 0;
    }
    return negative_zero && positive_zero;
}

void sort_ascending_quickly(std::span<double> v) {
    if (v.size() >= radix_from && !holds_both_zeros(v) && radix_sort(v)) return;
    sort_ascending(v);
}

} // namespace kovalin
