// The per-replicate generator: PCG XSL RR 128/64, seeded from a 64-bit seed
// through eight steps of PCG XSH RR 64/32. Its stream is part of the
// bootstrap's results, so every step here is fixed bit for bit.
#pragma once

#include <array>
#include <bit>
#include <cstdint>

#include "kernels/u128.hpp"

namespace kovalin {

class Pcg64 {
  public:
    using SeedBytes = std::array<std::uint8_t, 32>;

    static constexpr u128 multiplier =
        (static_cast<u128>(0x2360ED051FC65DA4ULL) << 64) | 0x4385DF649FCCF645ULL;
    static constexpr std::uint64_t seed_multiplier = 0x5851F42D4C957F2DULL;
    static constexpr std::uint64_t seed_increment = 0xA17654E46FBE17F3ULL;

    [[nodiscard]] static constexpr SeedBytes expand_seed(std::uint64_t seed) noexcept {
        SeedBytes bytes{};
        std::uint64_t x = seed;
        for (int i = 0; i < 8; ++i) {
            const std::uint32_t word = seed_word(x);
            for (int b = 0; b < 4; ++b)
                bytes[4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
        }
        return bytes;
    }

    [[nodiscard]] static constexpr Pcg64 with_seed_bytes(const SeedBytes& bytes) noexcept {
        u128 state = 0, increment = 0;
        for (int b = 15; b >= 0; --b) {
            state = (state << 8) | bytes[b];
            increment = (increment << 8) | bytes[16 + b];
        }
        return started(state, increment);
    }

    // with_seed_bytes(expand_seed(seed)), the bytes read as the words they
    // came from: every replicate seeds a generator, and the bytes' loops cost
    // about a tenth of a short replicate.
    [[nodiscard]] static constexpr Pcg64 with_seed(std::uint64_t seed) noexcept {
        u128 halves[2] = {0, 0}; // state, increment
        std::uint64_t x = seed;
        for (int i = 0; i < 8; ++i)
            halves[i / 4] |= static_cast<u128>(seed_word(x)) << (32 * (i % 4));
        return started(halves[0], halves[1]);
    }

    // The generator at a state NumPy's PCG64 holds (its `state` and `inc`),
    // whose words are then NumPy's own: the population search draws from
    // the search's one generator.
    [[nodiscard]] static constexpr Pcg64 with_state(u128 state, u128 increment) noexcept {
        return Pcg64(state, increment);
    }

    [[nodiscard]] constexpr std::uint64_t next_word() noexcept {
        state_ = state_ * multiplier + increment_;
        return output(state_);
    }

    // The XSL RR output of an (already advanced) state.
    [[nodiscard]] static constexpr std::uint64_t output(u128 state) noexcept {
        const auto hi = static_cast<std::uint64_t>(state >> 64);
        const auto lo = static_cast<std::uint64_t>(state);
        return std::rotr(hi ^ lo, static_cast<int>(hi >> 58));
    }

    // Uniform index in [0, n), n >= 1, by multiply-and-reject with the
    // conservative zone (n << lz(n)) - 1; every attempt consumes one word.
    [[nodiscard]] constexpr std::uint64_t draw_index(std::uint64_t n) noexcept {
        const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
        for (;;) {
            const u128 product = static_cast<u128>(next_word()) * n;
            if (static_cast<std::uint64_t>(product) <= zone)
                return static_cast<std::uint64_t>(product >> 64);
        }
    }

    [[nodiscard]] constexpr u128 state() const noexcept { return state_; }
    [[nodiscard]] constexpr u128 increment() const noexcept { return increment_; }

  private:
    // The next word of the 64/32 seeding generator, whose state is x.
    [[nodiscard]] static constexpr std::uint32_t seed_word(std::uint64_t& x) noexcept {
        x = x * seed_multiplier + seed_increment;
        const auto xorshifted = static_cast<std::uint32_t>(((x >> 18) ^ x) >> 27);
        return std::rotr(xorshifted, static_cast<int>(x >> 59));
    }

    // The generator from the seed's state and increment, as NumPy starts it.
    [[nodiscard]] static constexpr Pcg64 started(u128 state, u128 increment) noexcept {
        increment |= 1;
        state += increment;
        return Pcg64(state * multiplier + increment, increment);
    }

    constexpr Pcg64(u128 state, u128 increment) noexcept : state_(state), increment_(increment) {}
    u128 state_;
    u128 increment_;
};

} // namespace kovalin
