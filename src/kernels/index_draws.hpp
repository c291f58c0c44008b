// The index stream of one replicate, produced in batches.
//
// draw_index() waits on one 128-bit multiply chain per word. L lanes, each
// advanced L steps at a time (state * M^L + c (M^(L-1) + ... + M + 1)), give
// exactly the same words in the same order without that wait; the accepted
// indices are then picked out of a batch of words without a branch. The
// portable loop runs four lanes. Where the processor has AVX2 (and so BMI2)
// and n < 2^32, eight lanes run at once, four in the integer units and four
// in the vector units (kernels/index_lanes_avx2.hpp); KOVALIN_ISA=scalar
// runs the portable loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/arrange.hpp"
#include "kernels/index_lanes_avx2.hpp"
#include "kernels/pcg64.hpp"

namespace kovalin {

class IndexDraws {
  public:
    static constexpr std::size_t batch = 128; // words per batch, a multiple of the lanes
    static constexpr std::size_t most_lanes = 8;

    IndexDraws(Pcg64 generator, std::uint64_t n) noexcept
        : n_(n), zone_(n == 0 ? 0 : (n << std::countl_zero(n)) - 1), // n = 0: never drawn
          lanes_(split_lanes(n) ? most_lanes : portable_lanes) {
        const u128 c = generator.increment();
        u128 power = 1, powers = 0; // M^L and M^(L-1) + ... + M + 1
        for (std::size_t l = 0; l < lanes_; ++l) {
            (void)generator.next_word();
            states_[l] = generator.state();
            powers += power;
            power *= Pcg64::multiplier;
        }
        step_multiplier_ = power;
        step_increment_ = c * powers;
    }

    // Draws the next `words` words (words_for() of the indices still needed)
    // and writes the indices they accept (at most `words`) to `out`, which
    // holds `words` values. Each index takes at least one word, so a caller
    // that needs r more indices draws no more than r words rounded up: words
    // past the last accepted index are never looked at, and drawing them
    // would only cost time.
    [[nodiscard]] std::size_t next(std::uint64_t* out, std::size_t words = batch) noexcept {
#if defined(__x86_64__)
        if (lanes_ == most_lanes)
            return index_lanes::next_avx2(states_, step_multiplier_, step_increment_, n_, zone_,
                                          out, words);
#endif
        // Locals: stores through `out` must not force the state back to memory.
        const std::uint64_t n = n_, zone = zone_;
        const u128 mul = step_multiplier_, inc = step_increment_;
        u128 a = states_[0], b = states_[1], c = states_[2], d = states_[3];
        std::size_t accepted = 0;
        const auto take = [&](u128 state) {
            const u128 product = static_cast<u128>(Pcg64::output(state)) * n;
            out[accepted] = static_cast<std::uint64_t>(product >> 64);
            accepted += static_cast<std::uint64_t>(product) <= zone;
        };
        for (std::size_t w = 0; w < words; w += portable_lanes) {
            take(a);
            take(b);
            take(c);
            take(d);
            a = a * mul + inc;
            b = b * mul + inc;
            c = c * mul + inc;
            d = d * mul + inc;
        }
        states_[0] = a, states_[1] = b, states_[2] = c, states_[3] = d;
        return accepted;
    }

    // The words to draw for `needed` more indices: a whole batch, or the
    // needed words rounded up to the lanes.
    [[nodiscard]] std::size_t words_for(std::size_t needed) const noexcept {
        return needed >= batch ? batch : (needed + lanes_ - 1) / lanes_ * lanes_;
    }

  private:
    static constexpr std::size_t portable_lanes = 4;

    [[nodiscard]] static bool split_lanes(std::uint64_t n) noexcept {
#if defined(__x86_64__)
        return n < index_lanes::vector_most_n && arrange::partition_path() != arrange::Isa::scalar;
#else
        (void)n;
        return false;
#endif
    }

    std::uint64_t n_;
    std::uint64_t zone_;
    std::size_t lanes_;
    u128 states_[most_lanes]; // the states of the next words, lane by lane
    u128 step_multiplier_ = 0;
    u128 step_increment_ = 0;
};

} // namespace kovalin
