// The two passes of a partition that keeps only the values passing its test
// (kernels/front_partition.hpp), with AVX2; the scalar steps finish the
// vector steps' last values (the scalar path partitions as before):
//   count<Test>(from, pivot, nan): how many values pass, setting nan when
//     one is NaN;
//   keep<Test>(from, pivot, to): copies the passing values to `to`, in
//     order, and returns how many. It writes only to to[0, from.size()):
//     the vector step's whole stores end within the values it has read, so
//     `to` may also be the same memory as `from`, or behind it.
// The AVX-512 path takes the AVX2 steps: every processor with AVX-512 has
// AVX2, and AVX-512's compress was slower than AVX2's table of permutes (on
// Zen 5).
#pragma once

#include <cstddef>
#include <type_traits>

#include "kernels/block_step_avx2.hpp"
#include "kernels/views.hpp"

namespace kovalin::arrange {

struct Less;

namespace keep_steps {

struct Scalar {
    template <class Test>
    static std::size_t count(DoubleRun from, double pivot, bool& nan) noexcept {
        std::size_t passed = 0;
        bool unordered = false;
        for (std::size_t i = 0; i < from.size(); ++i) {
            const double x = from[i];
            passed += Test{}(x, pivot);
            unordered |= x != x;
        }
        nan |= unordered;
        return passed;
    }

    template <class Test>
    static std::size_t keep(DoubleRun from, double pivot, double* to) noexcept {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < from.size(); ++i) {
            const double x = from[i];
            to[kept] = x;
            kept += Test{}(x, pivot);
        }
        return kept;
    }
};

#if defined(__x86_64__)

#define KOVALIN_KEEP_AVX2 [[gnu::target("avx2,popcnt")]]

struct Avx2 {
    KOVALIN_KEEP_AVX2 static __m256d load(DoubleRun from, std::size_t i) noexcept {
        return _mm256_loadu_pd(reinterpret_cast<const double*>(from.bytes() + i * sizeof(double)));
    }

    // All ones in the lanes that pass.
    template <class Test>
    KOVALIN_KEEP_AVX2 static __m256d passing(__m256d x, __m256d pivot) noexcept {
        if constexpr (std::is_same_v<Test, Less>)
            return _mm256_cmp_pd(x, pivot, _CMP_LT_OQ);
        else
            return _mm256_cmp_pd(x, pivot, _CMP_LE_OQ); // !(pivot < x): NaN is ruled out first
    }

    template <class Test>
    KOVALIN_KEEP_AVX2 static std::size_t count(DoubleRun from, double pivot_value,
                                               bool& nan) noexcept {
        const __m256d pivot = _mm256_set1_pd(pivot_value);
        // Each passing value adds -1 to its lane; two sums, so that the adds
        // do not wait on each other.
        __m256i minus[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
        // NaN is found in the integer units, beside the compares: its bits
        // without the sign exceed infinity's.
        const __m256i magnitude = _mm256_set1_epi64x(0x7fff'ffff'ffff'ffff);
        const __m256i infinity = _mm256_set1_epi64x(0x7ff0'0000'0000'0000);
        __m256i unordered = _mm256_setzero_si256();
        std::size_t i = 0;
        for (; i + 8 <= from.size(); i += 8) {
            for (int h = 0; h < 2; ++h) {
                const __m256d x = load(from, i + 4 * static_cast<std::size_t>(h));
                minus[h] = _mm256_add_epi64(minus[h], _mm256_castpd_si256(passing<Test>(x, pivot)));
                unordered = _mm256_or_si256(
                    unordered, _mm256_cmpgt_epi64(
                                   _mm256_and_si256(_mm256_castpd_si256(x), magnitude), infinity));
            }
        }
        alignas(32) long long lanes[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(minus[0], minus[1]));
        nan |= _mm256_testz_si256(unordered, unordered) == 0;
        const auto passed = static_cast<std::size_t>(-(lanes[0] + lanes[1] + lanes[2] + lanes[3]));
        return passed +
               Scalar::count<Test>(DoubleRun(from.bytes() + i * sizeof(double), from.size() - i),
                                   pivot_value, nan);
    }

    // Writes the lanes of x that pass, in order, to `to` (and others behind
    // them, within four values); returns how many pass.
    template <class Test>
    KOVALIN_KEEP_AVX2 static std::size_t keep_four(__m256d x, __m256d pivot, double* to) noexcept {
        using namespace blocks::avx2;
        const auto g = static_cast<unsigned>(_mm256_movemask_pd(passing<Test>(x, pivot)));
        _mm256_storeu_pd(to, permuted(x, tables.compress[g]));
        return static_cast<std::size_t>(__builtin_popcount(g));
    }

    template <class Test>
    KOVALIN_KEEP_AVX2 static std::size_t keep(DoubleRun from, double pivot_value,
                                              double* to) noexcept {
        const __m256d pivot = _mm256_set1_pd(pivot_value);
        std::size_t kept = 0, i = 0;
        for (; i + 4 <= from.size(); i += 4)
            kept += keep_four<Test>(load(from, i), pivot, to + kept);
        return kept +
               Scalar::keep<Test>(DoubleRun(from.bytes() + i * sizeof(double), from.size() - i),
                                  pivot_value, to + kept);
    }
};

#undef KOVALIN_KEEP_AVX2

#endif

} // namespace keep_steps
} // namespace kovalin::arrange
