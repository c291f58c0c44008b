// The block step with AVX2 alone (partition_blocks.hpp says what a block
// does): AVX-512VL's expand, compress and two-source permute made of AVX2's
// one-source permute and blends, their lane indices from small tables.
#pragma once

#if defined(__x86_64__)

#include <array>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>
#include <type_traits>

namespace kovalin::arrange {

struct Less;

namespace blocks {

#define KOVALIN_AVX2_TARGET [[gnu::target("avx2,popcnt")]]

namespace avx2 {

// Lane indices for _mm256_permutevar8x32_ps on doubles: double lane k is
// the 32-bit lanes 2k and 2k + 1.
struct alignas(32) Lanes {
    std::int32_t index[8];
};

[[nodiscard]] constexpr Lanes lanes_of(const std::array<int, 4>& from) noexcept {
    Lanes l{};
    for (int k = 0; k < 4; ++k) {
        l.index[2 * k] = 2 * from[k];
        l.index[2 * k + 1] = 2 * from[k] + 1;
    }
    return l;
}

// For the passing mask g: expand[g] takes passing lane i from queue lane
// (passes before i); compress[g] puts the passing lanes first, in order.
struct Tables {
    Lanes expand[16], compress[16], shift[5];
    alignas(32) std::int64_t first[5][4]; // first[m]: lanes below m all ones
};

[[nodiscard]] constexpr Tables make_tables() noexcept {
    Tables t{};
    for (int g = 0; g < 16; ++g) {
        std::array<int, 4> expand{0, 0, 0, 0}, compress{0, 0, 0, 0};
        int passed = 0;
        for (int i = 0; i < 4; ++i) {
            if ((g >> i) & 1) {
                expand[i] = passed;
                compress[passed] = i;
                ++passed;
            }
        }
        t.expand[g] = lanes_of(expand);
        t.compress[g] = lanes_of(compress);
    }
    for (int m = 0; m <= 4; ++m) {
        t.shift[m] = lanes_of({m & 3, (1 + m) & 3, (2 + m) & 3, (3 + m) & 3});
        for (int i = 0; i < 4; ++i)
            t.first[m][i] = i < m ? -1 : 0;
    }
    return t;
}

inline constexpr Tables tables = make_tables();

KOVALIN_AVX2_TARGET inline __m256d permuted(__m256d v, const Lanes& l) noexcept {
    return _mm256_castps_pd(_mm256_permutevar8x32_ps(
        _mm256_castpd_ps(v), _mm256_load_si256(reinterpret_cast<const __m256i*>(l.index))));
}

KOVALIN_AVX2_TARGET inline __m256d first_lanes(unsigned m) noexcept {
    return _mm256_castsi256_pd(
        _mm256_load_si256(reinterpret_cast<const __m256i*>(tables.first[m])));
}

template <class Test>
KOVALIN_AVX2_TARGET inline __m256d passing(__m256d x, __m256d pivot) noexcept {
    if constexpr (std::is_same_v<Test, Less>)
        return _mm256_cmp_pd(x, pivot, _CMP_LT_OQ);
    else
        return _mm256_cmp_pd(x, pivot, _CMP_LE_OQ); // !(pivot < x): no NaN here
}

// v moved up one lane, last's lane 3 first: (last3, v0, v1, v2).
KOVALIN_AVX2_TARGET inline __m256d after_lane_of(__m256d v, __m256d last) noexcept {
    const __m256d straddle = _mm256_permute2f128_pd(last, v, 0x21); // (last2, last3, v0, v1)
    return _mm256_shuffle_pd(straddle, v, 0b0101);
}

} // namespace avx2

struct Avx2Step {
    // The blocks start where the hole's stores are 32-byte aligned (the
    // scalar steps before them move H on by one): on Zen 3, stores that
    // split cache lines made the blocks 40 % slower than the scalar loop at
    // three of eight alignments, and aligned they are faster at all eight.
    static bool may_start(const double* hole) noexcept {
        return (reinterpret_cast<std::uintptr_t>(hole) & 31) == 0;
    }

    template <class Test>
    KOVALIN_AVX2_TARGET static void run(double* base, std::size_t& c, std::size_t& H,
                                        std::size_t& r, std::size_t limit,
                                        double pivot_value) noexcept {
        using namespace avx2;
        const __m256d pivot = _mm256_set1_pd(pivot_value);
        __m256d last = _mm256_set1_pd(base[c]); // P in lane 3
        __m256d queue = _mm256_loadu_pd(base + c + 1);
        do {
            const __m256d x = _mm256_loadu_pd(base + r);
            const __m256d next = _mm256_loadu_pd(base + c + 5);
            const __m256d pass = passing<Test>(x, pivot);
            const auto g = static_cast<unsigned>(_mm256_movemask_pd(pass));
            const __m256d y = _mm256_blendv_pd(x, permuted(queue, tables.expand[g]), pass);
            _mm256_storeu_pd(base + H, after_lane_of(y, last));
            const auto m = static_cast<unsigned>(__builtin_popcount(g));
            // Lanes past the passing values get back the queue values they
            // held, so the store may be whole.
            const __m256d held = _mm256_permute4x64_pd(queue, 0x93); // (q3, q0, q1, q2)
            _mm256_storeu_pd(
                base + c, _mm256_blendv_pd(held, permuted(x, tables.compress[g]), first_lanes(m)));
            const Lanes& shift = tables.shift[m];
            queue =
                _mm256_blendv_pd(permuted(next, shift), permuted(queue, shift), first_lanes(4 - m));
            last = y;
            c += m;
            H += 4;
            r += 4;
        } while (r + 4 <= limit && c + 8 < H);
        base[c] = _mm256_cvtsd_f64(_mm256_permute4x64_pd(last, 0xFF));
    }
};

#undef KOVALIN_AVX2_TARGET

} // namespace blocks
} // namespace kovalin::arrange

#endif
