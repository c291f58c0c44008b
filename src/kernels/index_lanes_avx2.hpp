// Eight lanes of the index stream at once (kernels/index_draws.hpp): lanes
// 0-3 in the integer units, written by hand, and lanes 4-7 in AVX2's, so
// that each kind of unit works on its own words at the same time. Every
// step is the portable loop's, word for word.
//
// By hand, because the compilers kept each 128-bit product in rdx:rax and
// spilled the lanes' states around it: a word of the integer lanes is 19
// instructions. The vector lanes hold a state as four 32-bit limbs, one
// vector per limb, and multiply them with _mm256_mul_epu32; their index is
// word * n's high half, which that multiply gives for n < 2^32.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernels/block_step_avx2.hpp"
#include "kernels/pcg64.hpp"

namespace kovalin::index_lanes {

// The vector lanes' index needs n below 2^32.
inline constexpr std::uint64_t vector_most_n = std::uint64_t{1} << 32;

#if defined(__x86_64__)

#define KOVALIN_LANES_AVX2 [[gnu::target("avx2,bmi2,popcnt")]]

struct Constants {
    std::uint64_t n, zone, multiplier_low, multiplier_high, increment_low, increment_high;
};

// Writes the word's index to `slot`, counts it if the zone takes it, and
// moves the lane (high, low) one step on.
[[gnu::always_inline]] inline void integer_lane(std::uint64_t& high, std::uint64_t& low,
                                                std::size_t& accepted, std::uint64_t& slot,
                                                const Constants& k) noexcept {
    std::uint64_t word, product_low, state_low;
    asm("mov %[high], %[word]\n\t"
        "xor %[low], %[word]\n\t"
        "mov %[high], %%rcx\n\t"
        "shr $58, %%rcx\n\t"
        "ror %%cl, %[word]\n\t" // the XSL RR output
        "mov %[n], %%rdx\n\t"
        "mulx %[word], %[product_low], %[word]\n\t" // word * n: index, low half
        "mov %[word], %[slot]\n\t"
        "cmp %[product_low], %[zone]\n\t"
        "sbb $-1, %[accepted]\n\t" // += low half <= zone
        "mov %[low], %%rdx\n\t"
        "mulx %[m_low], %[state_low], %[product_low]\n\t"
        "imul %[m_high], %[low]\n\t"
        "imul %[m_low], %[high]\n\t"
        "add %[low], %[high]\n\t"
        "add %[product_low], %[high]\n\t" // the state times the multiplier
        "add %[i_low], %[state_low]\n\t"
        "adc %[i_high], %[high]\n\t" // plus the increment
        "mov %[state_low], %[low]"
        : [high] "+r"(high), [low] "+r"(low), [accepted] "+r"(accepted), [word] "=&r"(word),
          [product_low] "=&r"(product_low), [state_low] "=&r"(state_low), [slot] "=m"(slot)
        : [n] "m"(k.n), [zone] "m"(k.zone), [m_low] "m"(k.multiplier_low),
          [m_high] "m"(k.multiplier_high), [i_low] "m"(k.increment_low),
          [i_high] "m"(k.increment_high)
        : "rcx", "rdx", "cc");
}

// Four lanes' states as 32-bit limbs (limb q of lane l in lane l of limb[q]).
struct Limbs {
    __m256i limb[4];
};

KOVALIN_LANES_AVX2 inline Limbs limbs_of(const u128* states) noexcept {
    Limbs out;
    for (int q = 0; q < 4; ++q) {
        const auto at = [&](int l) {
            return static_cast<long long>(static_cast<std::uint32_t>(states[l] >> (32 * q)));
        };
        out.limb[q] = _mm256_set_epi64x(at(3), at(2), at(1), at(0));
    }
    return out;
}

KOVALIN_LANES_AVX2 inline void store_limbs(const Limbs& s, u128* states) noexcept {
    alignas(32) std::uint64_t limb[4][4];
    for (int q = 0; q < 4; ++q)
        _mm256_store_si256(reinterpret_cast<__m256i*>(limb[q]), s.limb[q]);
    for (int l = 0; l < 4; ++l) {
        states[l] = 0;
        for (int q = 0; q < 4; ++q)
            states[l] |= static_cast<u128>(static_cast<std::uint32_t>(limb[q][l])) << (32 * q);
    }
}

// The four lanes' words: the XSL RR output of each state.
KOVALIN_LANES_AVX2 inline __m256i words_of(const Limbs& s) noexcept {
    const __m256i low32 = _mm256_set1_epi64x(0xffff'ffff);
    const __m256i high =
        _mm256_or_si256(_mm256_slli_epi64(s.limb[3], 32), _mm256_and_si256(s.limb[2], low32));
    const __m256i low =
        _mm256_or_si256(_mm256_slli_epi64(s.limb[1], 32), _mm256_and_si256(s.limb[0], low32));
    const __m256i x = _mm256_xor_si256(high, low);
    const __m256i rotation = _mm256_srli_epi64(high, 58);
    // A shift by 64 gives zero: a rotation by 0 leaves x.
    return _mm256_or_si256(
        _mm256_srlv_epi64(x, rotation),
        _mm256_sllv_epi64(x, _mm256_sub_epi64(_mm256_set1_epi64x(64), rotation)));
}

KOVALIN_LANES_AVX2 inline __m256i mul(__m256i a, __m256i b) noexcept {
    return _mm256_mul_epu32(a, b);
}
KOVALIN_LANES_AVX2 inline __m256i add(__m256i a, __m256i b) noexcept {
    return _mm256_add_epi64(a, b);
}
KOVALIN_LANES_AVX2 inline __m256i lo(__m256i a) noexcept {
    return _mm256_and_si256(a, _mm256_set1_epi64x(0xffff'ffff));
}
KOVALIN_LANES_AVX2 inline __m256i hi(__m256i a) noexcept {
    return _mm256_srli_epi64(a, 32);
}

// The lanes one step on: state * multiplier + increment mod 2^128, limb by
// limb, each column's products split in halves so that no sum overflows.
// _mm256_mul_epu32 reads only a limb's low half, so a limb may carry its
// column's carry above it until it is read as a word.
KOVALIN_LANES_AVX2 inline Limbs stepped(const Limbs& s, const Limbs& m, const Limbs& i) noexcept {
    const __m256i *a = s.limb, *b = m.limb;
    const __m256i c0 = add(mul(a[0], b[0]), i.limb[0]);
    const __m256i p01 = mul(a[0], b[1]), p10 = mul(a[1], b[0]);
    const __m256i c1 = add(add(lo(p01), lo(p10)), add(hi(c0), i.limb[1]));
    const __m256i p02 = mul(a[0], b[2]), p11 = mul(a[1], b[1]), p20 = mul(a[2], b[0]);
    const __m256i carry1 = add(add(hi(p01), hi(p10)), hi(c1));
    const __m256i c2 = add(add(add(lo(p02), lo(p11)), lo(p20)), add(carry1, i.limb[2]));
    const __m256i carry2 = add(add(hi(p02), hi(p11)), add(hi(p20), hi(c2)));
    const __m256i c3 =
        add(add(add(mul(a[0], b[3]), mul(a[1], b[2])), add(mul(a[2], b[1]), mul(a[3], b[0]))),
            add(carry2, i.limb[3]));
    return {{c0, c1, c2, c3}};
}

KOVALIN_LANES_AVX2 inline Limbs broadcast_limbs(u128 x) noexcept {
    Limbs out;
    for (int q = 0; q < 4; ++q)
        out.limb[q] = _mm256_set1_epi64x(static_cast<std::uint32_t>(x >> (32 * q)));
    return out;
}

// IndexDraws::next() for eight lanes, n < 2^32: states[0, 4) run in the
// integer units, states[4, 8) in the vector units.
KOVALIN_LANES_AVX2 inline std::size_t next_avx2(u128* states, u128 multiplier, u128 increment,
                                                std::uint64_t n, std::uint64_t zone,
                                                std::uint64_t* out, std::size_t words) noexcept {
    const Constants k{n,
                      zone,
                      static_cast<std::uint64_t>(multiplier),
                      static_cast<std::uint64_t>(multiplier >> 64),
                      static_cast<std::uint64_t>(increment),
                      static_cast<std::uint64_t>(increment >> 64)};
    const auto high = [&](int l) { return static_cast<std::uint64_t>(states[l] >> 64); };
    const auto low = [&](int l) { return static_cast<std::uint64_t>(states[l]); };
    std::uint64_t ah = high(0), al = low(0), bh = high(1), bl = low(1), ch = high(2), cl = low(2),
                  dh = high(3), dl = low(3);
    Limbs vector = limbs_of(states + 4);
    const Limbs m = broadcast_limbs(multiplier), i = broadcast_limbs(increment);
    const __m256i n_lanes = _mm256_set1_epi64x(static_cast<long long>(n));
    // Unsigned compares as signed ones, both sides moved by 2^63.
    const __m256i sign = _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{1} << 63));
    const __m256i zone_lanes =
        _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(zone)), sign);
    std::size_t accepted = 0;
    for (std::size_t w = 0; w < words; w += 8) {
        integer_lane(ah, al, accepted, out[accepted], k);
        integer_lane(bh, bl, accepted, out[accepted], k);
        integer_lane(ch, cl, accepted, out[accepted], k);
        integer_lane(dh, dl, accepted, out[accepted], k);
        // word * n < 2^96: its high half from the products of the word's halves.
        const __m256i word = words_of(vector);
        const __m256i below = _mm256_mul_epu32(word, n_lanes);
        const __m256i above = _mm256_mul_epu32(_mm256_srli_epi64(word, 32), n_lanes);
        const __m256i low_half = _mm256_add_epi64(below, _mm256_slli_epi64(above, 32));
        const __m256i index =
            _mm256_srli_epi64(_mm256_add_epi64(above, _mm256_srli_epi64(below, 32)), 32);
        const __m256i rejected = _mm256_cmpgt_epi64(_mm256_xor_si256(low_half, sign), zone_lanes);
        const auto taken =
            15u & ~static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(rejected)));
        _mm256_storeu_pd(
            reinterpret_cast<double*>(out + accepted),
            arrange::blocks::avx2::permuted(_mm256_castsi256_pd(index),
                                            arrange::blocks::avx2::tables.compress[taken]));
        accepted += static_cast<std::size_t>(__builtin_popcount(taken));
        vector = stepped(vector, m, i);
    }
    const auto join = [](std::uint64_t h, std::uint64_t l) { return u128{h} << 64 | l; };
    states[0] = join(ah, al), states[1] = join(bh, bl), states[2] = join(ch, cl),
    states[3] = join(dh, dl);
    store_limbs(vector, states + 4);
    return accepted;
}

#undef KOVALIN_LANES_AVX2

#endif

} // namespace kovalin::index_lanes
