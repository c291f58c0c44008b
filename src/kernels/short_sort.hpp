// The sort that finishes a selection's range of at most 16 values.
//
// Straight insertion there is a stable sort, and a stable sort's result is
// unique (equal values, -0.0 and +0.0 among them, keep their order), so any
// stable sort gives its arrangement. With AVX2 each value's place is counted
// instead: the values below it, and the values equal to it that come before
// it. The loops' exits, which mispredict in the insertion, are gone.
#pragma once

#include <cstddef>

#include "kernels/arrange.hpp"

namespace kovalin::arrange {

inline constexpr std::size_t short_sort_most = 16;

#if defined(__x86_64__)

#define KOVALIN_SHORT_AVX2 [[gnu::target("avx2,popcnt")]]

// Sorts v[0, m), m <= 4 quarters, no NaN, comparing with as many quarters
// of four values as m needs.
template <int quarters>
KOVALIN_SHORT_AVX2 inline void short_sort_quarters(double* v, std::size_t m) noexcept {
    constexpr std::size_t width = 4 * quarters;
    // NaN in the unused lanes: it is neither below nor equal to any value.
    alignas(32) double values[width];
    for (std::size_t i = 0; i < width; ++i)
        values[i] = i < m ? v[i] : __builtin_nan("");
    __m256d lanes[quarters];
    for (int q = 0; q < quarters; ++q)
        lanes[q] = _mm256_load_pd(values + 4 * q);
    double sorted[width];
    for (std::size_t i = 0; i < m; ++i) {
        const __m256d x = _mm256_set1_pd(values[i]);
        unsigned below = 0, equal = 0;
        for (int q = 0; q < quarters; ++q) {
            below |=
                static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(lanes[q], x, _CMP_LT_OQ)))
                << (4 * q);
            equal |=
                static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(lanes[q], x, _CMP_EQ_OQ)))
                << (4 * q);
        }
        const unsigned before = (1u << i) - 1;
        sorted[__builtin_popcount(below) + __builtin_popcount(equal & before)] = values[i];
    }
    for (std::size_t i = 0; i < m; ++i)
        v[i] = sorted[i];
}

// Sorts v[0, m), m <= 16, no NaN.
KOVALIN_SHORT_AVX2 inline void short_sort_avx2(double* v, std::size_t m) noexcept {
    switch ((m + 3) / 4) {
    case 1:
        short_sort_quarters<1>(v, m);
        break;
    case 2:
        short_sort_quarters<2>(v, m);
        break;
    case 3:
        short_sort_quarters<3>(v, m);
        break;
    default:
        short_sort_quarters<4>(v, m);
        break;
    }
}

#undef KOVALIN_SHORT_AVX2

#endif

// Sorts v[lo, hi), at most 16 values, no NaN, as insert(v, lo, hi, 1) does.
inline void short_sort(double* v, std::size_t lo, std::size_t hi) noexcept {
#if defined(__x86_64__)
    if (partition_path() != Isa::scalar) {
        short_sort_avx2(v + lo, hi - lo);
        return;
    }
#endif
    insert(v, lo, hi, 1);
}

} // namespace kovalin::arrange
