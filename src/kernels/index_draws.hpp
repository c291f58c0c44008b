// The index stream of one replicate, produced in batches.
//
// draw_index() waits on one 128-bit multiply chain per word. Four lanes, each
// advanced four steps at a time (state * M^4 + c (M^3 + M^2 + M + 1)), give
// exactly the same words in the same order without that wait; the accepted
// indices are then picked out of a batch of words without a branch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/pcg64.hpp"

namespace kovalin {

class IndexDraws {
  public:
    static constexpr std::size_t batch = 128; // words per batch, a multiple of the lanes

    IndexDraws(Pcg64 generator, std::uint64_t n) noexcept
        : n_(n), zone_(n == 0 ? 0 : (n << std::countl_zero(n)) - 1) { // n = 0: never drawn
        const u128 c = generator.increment();
        for (u128& lane : lanes_) {
            (void)generator.next_word();
            lane = generator.state();
        }
        step_increment_ = c * (m2 * Pcg64::multiplier + m2 + Pcg64::multiplier + 1);
    }

    // Draws the next `words` words (a multiple of the lanes, at most `batch`)
    // and writes the indices they accept (at most `words`) to `out`. Each
    // index takes at least one word, so a caller that needs r more indices
    // draws no more than r words rounded up: words past the last accepted
    // index are never looked at, and drawing them would only cost time.
    [[nodiscard]] std::size_t next(std::uint64_t* out, std::size_t words = batch) noexcept {
        // Locals: stores through `out` must not force the state back to memory.
        const std::uint64_t n = n_, zone = zone_;
        const u128 mul = step_multiplier, inc = step_increment_;
        u128 a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
        std::size_t accepted = 0;
        const auto take = [&](u128 state) {
            const u128 product = static_cast<u128>(Pcg64::output(state)) * n;
            out[accepted] = static_cast<std::uint64_t>(product >> 64);
            accepted += static_cast<std::uint64_t>(product) <= zone;
        };
        for (std::size_t w = 0; w < words; w += lane_count) {
            take(a);
            take(b);
            take(c);
            take(d);
            a = a * mul + inc;
            b = b * mul + inc;
            c = c * mul + inc;
            d = d * mul + inc;
        }
        lanes_[0] = a, lanes_[1] = b, lanes_[2] = c, lanes_[3] = d;
        return accepted;
    }

    static constexpr std::size_t lane_count = 4;

    // The words to draw for `needed` more indices.
    [[nodiscard]] static constexpr std::size_t words_for(std::size_t needed) noexcept {
        return needed >= batch ? batch : (needed + lane_count - 1) / lane_count * lane_count;
    }

  private:
    static constexpr u128 m2 = Pcg64::multiplier * Pcg64::multiplier;
    static constexpr u128 step_multiplier = m2 * m2; // four steps at once
    std::uint64_t n_;
    std::uint64_t zone_;
    u128 lanes_[lane_count]; // the states of the next four words
    u128 step_increment_;
};

} // namespace kovalin
