// The index stream of one replicate, produced in batches.
//
// draw_index() waits on one 128-bit multiply chain per word. Four lanes, each
// advanced four steps at a time (state * M^4 + c (M^3 + M^2 + M + 1)), give
// exactly the same words in the same order without that wait; the accepted
// indices are then picked out of a batch of words without a branch. Where
// the processor has AVX2 (and so BMI2), the same steps run as written by
// hand; KOVALIN_ISA=scalar runs the portable loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/arrange.hpp"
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
#if defined(__x86_64__)
        if (arrange::partition_path() != arrange::Isa::scalar) return next_bmi2(out, words);
#endif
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
#if defined(__x86_64__)
    // next() in the instructions a word needs, where the processor has BMI2
    // (the AVX2 path's processors all have it). Compilers keep a 128-bit
    // product in rdx:rax and spilled the four lanes' states around it: by
    // hand, a word is 19 instructions, and a replicate of 1000 values took
    // 9 % less time in the release build (zig's clang), 3 % less in GCC's.
    // Each step below is the portable loop's, word for word.
    struct Constants {
        std::uint64_t n, zone, multiplier_low, multiplier_high, increment_low, increment_high;
    };

    // Writes the word's index at out[accepted], counts it if the zone takes
    // it, and moves the lane (high, low) one step on.
    [[gnu::always_inline]] static void draw_lane(std::uint64_t& high, std::uint64_t& low,
                                                 std::size_t& accepted, std::uint64_t* out,
                                                 const Constants& k) noexcept {
        std::uint64_t word, product_low, state_low;
        asm("mov %[high], %[word]\n\t"
            "xor %[low], %[word]\n\t"
            "mov %[high], %%rcx\n\t"
            "shr $58, %%rcx\n\t"
            "ror %%cl, %[word]\n\t" // the XSL RR output
            "mov %[n], %%rdx\n\t"
            "mulx %[word], %[product_low], %[word]\n\t" // word * n: index, low half
            "mov %[word], (%[out],%[accepted],8)\n\t"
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
              [product_low] "=&r"(product_low), [state_low] "=&r"(state_low)
            : [out] "r"(out), [n] "m"(k.n), [zone] "m"(k.zone), [m_low] "m"(k.multiplier_low),
              [m_high] "m"(k.multiplier_high), [i_low] "m"(k.increment_low),
              [i_high] "m"(k.increment_high)
            : "rcx", "rdx", "cc", "memory");
    }

    [[gnu::target("bmi2")]] [[nodiscard]] std::size_t next_bmi2(std::uint64_t* out,
                                                                std::size_t words) noexcept {
        const Constants k{n_,
                          zone_,
                          static_cast<std::uint64_t>(step_multiplier),
                          static_cast<std::uint64_t>(step_multiplier >> 64),
                          static_cast<std::uint64_t>(step_increment_),
                          static_cast<std::uint64_t>(step_increment_ >> 64)};
        const auto high = [](u128 x) { return static_cast<std::uint64_t>(x >> 64); };
        const auto low = [](u128 x) { return static_cast<std::uint64_t>(x); };
        std::uint64_t ah = high(lanes_[0]), al = low(lanes_[0]), bh = high(lanes_[1]),
                      bl = low(lanes_[1]), ch = high(lanes_[2]), cl = low(lanes_[2]),
                      dh = high(lanes_[3]), dl = low(lanes_[3]);
        std::size_t accepted = 0;
        for (std::size_t w = 0; w < words; w += lane_count) {
            draw_lane(ah, al, accepted, out, k);
            draw_lane(bh, bl, accepted, out, k);
            draw_lane(ch, cl, accepted, out, k);
            draw_lane(dh, dl, accepted, out, k);
        }
        const auto join = [](std::uint64_t h, std::uint64_t l) { return u128{h} << 64 | l; };
        lanes_[0] = join(ah, al), lanes_[1] = join(bh, bl), lanes_[2] = join(ch, cl),
        lanes_[3] = join(dh, dl);
        return accepted;
    }
#endif

    static constexpr u128 m2 = Pcg64::multiplier * Pcg64::multiplier;
    static constexpr u128 step_multiplier = m2 * m2; // four steps at once
    std::uint64_t n_;
    std::uint64_t zone_;
    u128 lanes_[lane_count]; // the states of the next four words
    u128 step_increment_;
};

} // namespace kovalin
