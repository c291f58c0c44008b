// The partition's block step on four values at a time (AVX-512VL on 256-bit
// vectors), with exactly the arrangement of the scalar loop in arrange.hpp.
//
// With P the value that belongs at position c and H = r - 1 the hole, the
// scalar loop does for each x = base[r] passing the test g:
//     base[H] = P; base[c] = x; if (g) { ++c; P = base[c]; } else P = x;
// Passing values keep their order at [0, c); every step appends P to the
// queue [c + 1, H), and each passing value takes the next queued value as P.
// So over x0..x3 with queue values q1..q4 = base[c + 1 .. c + 4]:
//     y_i = g_i ? q_(passes among x0..x_i) : x_i        (an expand)
//     base[H .. H + 3] = (P, y0, y1, y2); P = y3
//     base[c .. c + m) = the passing x_i in order      (a compress)
// The four queue values stay in a register, moved on by the block's passes
// with the four that follow them, so that no load reads what a store of the
// last blocks wrote: a load across an earlier store's edge (a masked store's
// included) waits for that store to reach the cache, which took the block
// from about 4 cycles a value to 11. Blocks run while the eight queue values
// after c are settled (c + 8 < H); the scalar step runs otherwise and for the
// last values. Blocks keep P in a register and put it back at base[c] when
// they stop; the scalar step keeps it there.
//
// AVX2 alone was tried too: its permute tables made the block no faster than
// the scalar loop on Skylake-SP, so it is not here. 512-bit vectors are
// avoided: on that processor they lower the core clock.
#pragma once

#if defined(__x86_64__)

#include <cstddef>
#include <immintrin.h>
#include <type_traits>

#include "kernels/stop_points.hpp"

namespace kovalin::arrange {

struct Less;

namespace blocks {

#define KOVALIN_BLOCKS_TARGET [[gnu::target("avx512f,avx512vl,popcnt")]]

template <class Test>
KOVALIN_BLOCKS_TARGET inline __mmask8 passing(__m256d x, __m256d pivot) noexcept {
    if constexpr (std::is_same_v<Test, Less>)
        return _mm256_cmp_pd_mask(x, pivot, _CMP_LT_OQ);
    else
        return _mm256_cmp_pd_mask(x, pivot, _CMP_LE_OQ); // !(pivot < x): no NaN here
}

// v moved up one lane, its last lane first: (v3, v0, v1, v2).
KOVALIN_BLOCKS_TARGET inline __m256d after_lane_of(__m256d v, __m256d last) noexcept {
    return _mm256_castsi256_pd(
        _mm256_alignr_epi64(_mm256_castpd_si256(v), _mm256_castpd_si256(last), 3));
}

// The scalar loop over base[1, len) with blocks of four where the queue
// allows; returns c. `hold` is base[0], placed last.
template <class Test>
KOVALIN_BLOCKS_TARGET inline std::size_t
partition(double* base, std::size_t len, double pivot_value, Test test, std::size_t look_every) {
    const double hold = base[0];
    const __m256d pivot = _mm256_set1_pd(pivot_value);
    const __m256i lanes = _mm256_setr_epi64x(0, 1, 2, 3);
    std::size_t c = 0, H = 0, r = 1, next_look = look_every;
    while (r < len) {
        if (r >= next_look) {
            // The blocks leave memory as the scalar loop would: the loop can
            // stop here, or go on.
            stop_if_requested();
            next_look += look_every;
        }
        // The blocks run up to the next look at the stop flag.
        const std::size_t limit = len < next_look ? len : next_look;
        if (r + 4 <= limit && c + 8 < H) {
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
                _mm256_storeu_pd(base + c,
                                 _mm256_mask_compress_pd(after_lane_of(queue, queue), g, x));
                const auto m = static_cast<unsigned>(__builtin_popcount(g));
                queue = _mm256_permutex2var_pd(
                    queue, _mm256_add_epi64(lanes, _mm256_set1_epi64x(m)), next);
                last = y;
                c += m;
                H += 4;
                r += 4;
            } while (r + 4 <= limit && c + 8 < H);
            base[c] = _mm256_cvtsd_f64(_mm256_permute4x64_pd(last, 0xFF));
            continue;
        }
        // The scalar loop's own step, branch-free: base[c] holds P here.
        const double x = base[r];
        const bool g = test(x, pivot_value);
        base[H] = base[c];
        base[c] = x;
        H = r++;
        c += g;
    }
    const bool g = test(hold, pivot_value);
    base[H] = base[c];
    base[c] = hold;
    return c + g;
}

#undef KOVALIN_BLOCKS_TARGET

} // namespace blocks
} // namespace kovalin::arrange

#endif
