// The block step with AVX-512VL on 256-bit vectors (partition_blocks.hpp
// says what a block does): expand, compress and a two-source permute.
//
// AVX2 alone has its own step (block_step_avx2.hpp). 512-bit vectors are
// avoided: on Skylake-SP they lower the core clock.
#pragma once

#if defined(__x86_64__)

#include <cstddef>
#include <immintrin.h>
#include <type_traits>

namespace kovalin::arrange {

struct Less;

namespace blocks {

#define KOVALIN_BLOCKS_TARGET [[gnu::target("avx512f,avx512vl,popcnt")]]

struct Avx512Step {
    template <class Test>
    KOVALIN_BLOCKS_TARGET static __mmask8 passing(__m256d x, __m256d pivot) noexcept {
        if constexpr (std::is_same_v<Test, Less>)
            return _mm256_cmp_pd_mask(x, pivot, _CMP_LT_OQ);
        else
            return _mm256_cmp_pd_mask(x, pivot, _CMP_LE_OQ); // !(pivot < x): no NaN here
    }

    // v moved up one lane, its last lane first: (v3, v0, v1, v2).
    KOVALIN_BLOCKS_TARGET static __m256d after_lane_of(__m256d v, __m256d last) noexcept {
        return _mm256_castsi256_pd(
            _mm256_alignr_epi64(_mm256_castpd_si256(v), _mm256_castpd_si256(last), 3));
    }

    static bool may_start(const double*) noexcept { return true; }

    template <class Test>
    KOVALIN_BLOCKS_TARGET static void run(double* base, std::size_t& c, std::size_t& H,
                                          std::size_t& r, std::size_t limit,
                                          double pivot_value) noexcept {
        const __m256d pivot = _mm256_set1_pd(pivot_value);
        const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
        __m256d last = _mm256_set1_pd(base[c]); // P in lane 3
        __m256d queue = _mm256_loadu_pd(base + c + 1);
        do {
            const __m256d x = _mm256_loadu_pd(base + r);
            const __m256d next = _mm256_loadu_pd(base + c + 5);
            const __mmask8 g = passing<Test>(x, pivot);
            const __m256d y = _mm256_mask_expand_pd(x, g, queue);
            _mm256_storeu_pd(base + H, after_lane_of(y, last));
            // Lanes past the passing values get back the queue values
            // they held, so the store may be whole.
            _mm256_storeu_pd(base + c, _mm256_mask_compress_pd(after_lane_of(queue, queue), g, x));
            const auto m = static_cast<unsigned>(__builtin_popcount(g));
            queue =
                _mm256_permutex2var_pd(queue, _mm256_add_epi64(lanes, _mm256_set1_epi64x(m)), next);
            last = y;
            c += m;
            H += 4;
            r += 4;
        } while (r + 4 <= limit && c + 8 < H);
        base[c] = _mm256_cvtsd_f64(_mm256_permute4x64_pd(last, 0xFF));
    }
};

#undef KOVALIN_BLOCKS_TARGET

} // namespace blocks
} // namespace kovalin::arrange

#endif
