// Building blocks shared by the selection and the sort. Every function works
// on absolute positions of one array and assumes it holds no NaN, so `<` is
// the ordering rule (-0.0 and +0.0 compare equal).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <utility>

#include "kernels/stop_points.hpp"

namespace kovalin::arrange {

using std::size_t;

// Straight insertion of v[lo+p, hi) into the sorted prefix v[lo, lo+p).
inline void insert(double* v, size_t lo, size_t hi, size_t p) noexcept {
    for (size_t i = lo + p; i < hi; ++i) {
        if (!(v[i] < v[i - 1])) continue;
        const double x = v[i];
        size_t j = i;
        do {
            v[j] = v[j - 1];
            --j;
        } while (j != lo && x < v[j - 1]);
        v[j] = x;
    }
}

// The pivot's choice reads values through v[i]: a double* or a borrowed run
// (kernels/views.hpp), for a first round taken straight from the samples.
//
// Median of three positions; ties resolve towards b or c as the arrangement fixes.
template <class Values>
[[nodiscard]] size_t med3(const Values& v, size_t a, size_t b, size_t c) noexcept {
    // All three compares, then selects: the pivots' medians have no branch
    // to mispredict.
    const bool x = v[a] < v[b];
    const bool y = v[a] < v[c];
    const bool z = v[b] < v[c];
    const size_t other = z != x ? c : b;
    return x != y ? a : other;
}

// The pivot's samples. Every constant here fixes which values are compared
// and moved, and so the arrangement and the rounding of every tail sum:
// changing one changes results bit for bit (the reference vectors catch it).
//
// A range is cut in eighths; the candidates stand at eighths 0, 4 and 7.
inline constexpr size_t pivot_eighths = 8;
inline constexpr size_t second_sample = 4; // in eighths from the first
inline constexpr size_t third_sample = 7;
// Ranges shorter than this take the median of the three candidates; longer
// ones the recursive pseudo-median, where each candidate is itself the
// median of three samples an eighth of its step apart (the step shrinks by
// eight each level, down to a step below eight).
inline constexpr size_t pseudo_median_from = 64;

template <class Values>
[[nodiscard]] size_t pseudo_median(const Values& v, size_t a, size_t b, size_t c,
                                   size_t s) noexcept {
    if (s >= pivot_eighths) {
        const size_t t = s / pivot_eighths;
        a = pseudo_median(v, a, a + second_sample * t, a + third_sample * t, t);
        b = pseudo_median(v, b, b + second_sample * t, b + third_sample * t, t);
        c = pseudo_median(v, c, c + second_sample * t, c + third_sample * t, t);
    }
    return med3(v, a, b, c);
}

// Pivot position for a range of at least 17 values.
template <class Values>
[[nodiscard]] size_t pivot(const Values& v, size_t lo, size_t hi) noexcept {
    const size_t m = hi - lo;
    const size_t s = m / pivot_eighths;
    const size_t a = lo, b = lo + second_sample * s, c = lo + third_sample * s;
    return m < pseudo_median_from ? med3(v, a, b, c) : pseudo_median(v, a, b, c, s);
}

struct Less {
    bool operator()(double x, double p) const noexcept { return x < p; }
};
struct NotGreater {
    bool operator()(double x, double p) const noexcept { return !(p < x); }
};

// Which block step the partition runs: none (the scalar loop), AVX2's or
// AVX-512VL's (kernels/partition_blocks.hpp), all with one arrangement.
// Decided once per process: the best the processor has, or the one that
// KOVALIN_ISA names (for tests and benchmarks). Tests switch paths to
// compare them.
enum class Isa : int { scalar = 0, avx2 = 1, avx512 = 2 };
extern std::atomic<Isa> partition_isa;
[[nodiscard]] inline Isa partition_path() noexcept {
    return partition_isa.load(std::memory_order_relaxed);
}
[[nodiscard]] bool isa_available(Isa isa) noexcept;
// Switches to `isa` if the processor has it; tells whether it is in force.
bool set_partition_path(Isa isa) noexcept;
[[nodiscard]] const char* isa_name(Isa isa) noexcept;
// Why KOVALIN_ISA was not followed (an unknown or unsupported value), or
// nullptr: the module refuses to load then.
[[nodiscard]] const char* isa_request_error() noexcept;

// Partitions shorter than this run the scalar loop alone: on them, starting
// and leaving the blocks costs about what the blocks gain.
inline constexpr size_t block_partition_from = 128;

} // namespace kovalin::arrange

#include "kernels/block_step_avx2.hpp"
#include "kernels/block_step_avx512.hpp"
#include "kernels/partition_blocks.hpp"

namespace kovalin::arrange {

// Branch-free cyclic Lomuto partition around v[p]. Returns c: v[lo, lo+c) holds
// the values passing `test`, v[lo+c] the pivot, the rest follow. Looks for a
// stop every stop_span values (Interrupted); the loop goes on from where it
// was, so where it looks never changes the arrangement.
template <class Test>
[[nodiscard]] size_t partition(double* v, size_t lo, size_t hi, size_t p, Test test) {
    std::swap(v[lo], v[p]);
    const double pivot_value = v[lo];
    double* const base = v + lo + 1;
    const size_t len = hi - lo - 1;
    size_t c = 0;
#if defined(__x86_64__)
    if (len >= block_partition_from && partition_path() != Isa::scalar) {
        c = partition_path() == Isa::avx512
                ? blocks::partition<blocks::Avx512Step>(base, len, pivot_value, test, stop_span)
                : blocks::partition<blocks::Avx2Step>(base, len, pivot_value, test, stop_span);
        std::swap(v[lo], v[lo + c]);
        return c;
    }
#endif
    if (len > 0) {
        const double hold = base[0];
        size_t hole = 0;
        const auto pass = [&](size_t start, size_t end) {
            for (size_t r = start; r < end; ++r) {
                const double x = base[r];
                const bool g = test(x, pivot_value);
                base[hole] = base[c];
                base[c] = x;
                hole = r;
                c += g;
            }
        };
        // Short ranges, the common case, keep the plain loop.
        if (len <= stop_span) {
            pass(1, len);
        } else {
            for (size_t start = 1; start < len; start += stop_span) {
                if (start > 1) stop_if_requested();
                pass(start, std::min(len, start + stop_span));
            }
        }
        const bool g = test(hold, pivot_value);
        base[hole] = base[c];
        base[c] = hold;
        c += g;
    }
    std::swap(v[lo], v[lo + c]);
    return c;
}

// First of equal maxima / minima.
[[nodiscard]] inline size_t first_max(const double* v, size_t lo, size_t hi) noexcept {
    size_t j = lo;
    for (size_t i = lo + 1; i < hi; ++i)
        if (v[j] < v[i]) j = i;
    return j;
}
[[nodiscard]] inline size_t first_min(const double* v, size_t lo, size_t hi) noexcept {
    size_t j = lo;
    for (size_t i = lo + 1; i < hi; ++i)
        if (v[i] < v[j]) j = i;
    return j;
}

} // namespace kovalin::arrange
