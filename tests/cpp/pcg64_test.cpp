/*
 * Holds the generator to fixed numbers, from seed expansion through raw words to bounded draws,
 * and then holds the batched draws to the one-at-a-time ones. Constants in the code and the cases
 * of a vector file both start from a seeded generator and compare its output in order. Where
 * consumption matters, a copy taken before drawing is stepped up to the final state and the steps
 * are counted. The batch test changes the shared partition path, so it saves the path in force
 * first and puts it back at the end.
 */
#include <gtest/gtest.h>

#include "kernels/arrange.hpp"
#include "kernels/index_draws.hpp"
#include "kernels/pcg64.hpp"
#include "vectors.hpp"

namespace kovalin::test {
namespace {

// The cast comes before the shift because shifting a 64-bit value by 64 is undefined.
constexpr u128 wide(std::uint64_t hi, std::uint64_t lo) {
    return (u128(hi) << 64) | lo;
}

// Words consumed between `from` and `to` (same stream).
std::uint64_t words_between(Pcg64 from, const Pcg64& to) {
    std::uint64_t words = 0;
    // `from` is a copy, so the caller's generator stays where it was. The loop ends only if `to`
    // lies ahead on the same stream; equal states give 0.
    while (from.state() != to.state()) {
        (void)from.next_word();
        ++words;
    }
    return words;
}

TEST(Pcg64, SeedExpansionAndConstruction) {
    const auto bytes = Pcg64::expand_seed(42);
    const std::uint8_t head[] = {0xA4, 0x8F, 0xA1, 0x7B, 0x58, 0x32, 0x3D, 0x0A};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bytes[i], head[i]);
    auto g = Pcg64::with_seed(42);
    EXPECT_TRUE(g.increment() == wide(0xF220DFE4A16E448DULL, 0x54F7B41875C88C2BULL));
    EXPECT_TRUE(g.state() == wide(0x885A4FDB1D009FEBULL, 0xF6D2CE35380EF4F6ULL));
    for (std::uint64_t word : {0x39FCB970A3001809ULL, 0x3D3618972C55D911ULL, 0xC2C5FA789A8B6A2DULL,
                               0x87207FF1E29660ECULL})
        EXPECT_EQ(g.next_word(), word);
    const auto last = Pcg64::expand_seed(~0ULL);
    // Reads the first four bytes as a little-endian word. The top byte is cast first because it is
    // 0xE3, and shifted by 24 as a plain int it would run into the sign bit.
    EXPECT_EQ(last[0] | last[1] << 8 | last[2] << 16 | std::uint32_t(last[3]) << 24, 0xE392472FU);
    EXPECT_EQ(Pcg64::with_seed(~0ULL).next_word(), 0xD78E73F247B68A71ULL);
}

TEST(Pcg64, CoreMatchesTheReferenceCheckValues) {
    Pcg64::SeedBytes bytes{};
    bytes[0] = 42;   // state 42
    // An increment is twice the stream plus one: 2 * 54 + 1 = 109.
    bytes[16] = 109; // increment 109 (stream 54)
    auto g = Pcg64::with_seed_bytes(bytes);
    for (std::uint64_t word : {0x86B1DA1D72062B68ULL, 0x1304AA46C9853D39ULL, 0xA3670E9E0DD50358ULL,
                               0xF9090E529A7DAE00ULL, 0xC85B9FD837996F2CULL, 0x606121F8E3919196ULL})
        EXPECT_EQ(g.next_word(), word);
}

TEST(Pcg64, DrawIndexExamples) {
    struct Case {
        std::uint64_t seed, n;
        std::vector<std::uint64_t> draws;
        std::uint64_t words;
    };
    // Ten draws below 10 from seed 42 take 15 words, so a draw can use up more than one. Bounds of
    // 8 and 1 consume extra words too (22 and 16), which rules out a shortcut for powers of two or
    // for a single value.
    const Case cases[] = {
        {42, 10, {2, 2, 7, 5, 5, 8, 2, 9, 4, 3}, 15}, {43, 10, {5, 9, 6, 5, 8, 6, 7, 6, 5, 2}, 0},
        {0, 10, {1, 3, 7, 0, 8, 5, 8, 9, 4, 0}, 0},   {42, 8, {6, 4, 3, 4, 6, 7, 4, 6, 3, 2}, 22},
        {42, 3, {0, 0, 2, 1, 1, 0, 1, 2, 1, 0}, 0},   {42, 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 16},
    };
    for (const auto& c : cases) {
        const auto start = Pcg64::with_seed(c.seed);
        auto g = start;
        std::vector<std::uint64_t> got;
        for (std::size_t i = 0; i < c.draws.size(); ++i)
            got.push_back(g.draw_index(c.n));
        EXPECT_EQ(got, c.draws) << "seed " << c.seed << " n " << c.n;
        // A count of 0 in the table means that the consumption is not checked for that case.
        if (c.words != 0) {
            EXPECT_EQ(words_between(start, g), c.words);
        }
    }
}

TEST(Pcg64, ReferenceVectors) {
    const auto cases = load_vectors("pcg64.jsonl");
    // Without this an empty vector file would pass, as the loop would check nothing.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto seed = c["seed"].get<std::uint64_t>();
        auto g = Pcg64::with_seed(seed);
        // A case holds either raw words, written as hex strings, or a bound with its draws and the
        // words they used.
        if (c.contains("next_word")) {
            for (const auto& hex : c["next_word"])
                EXPECT_EQ(g.next_word(), std::stoull(hex.get<std::string>(), nullptr, 16));
            continue;
        }
        const auto n = c["bound"].get<std::uint64_t>();
        const auto start = g;
        for (const auto& expected : c["draw_index"])
            EXPECT_EQ(g.draw_index(n), expected.get<std::uint64_t>()) << seed << " " << n;
        EXPECT_EQ(words_between(start, g), c["words_used"].get<std::uint64_t>());
    }
}

// On every path (the portable loop, and the eight lanes of the integer and
// vector units below 2^32 values), for sizes whose zone rejects many words,
// few or none.
TEST(IndexDraws, SameStreamAsDrawIndex) {
    const arrange::Isa initial = arrange::partition_path();
    for (const auto isa : {arrange::Isa::scalar, arrange::Isa::avx2, arrange::Isa::avx512}) {
        // A path that cannot be selected on this machine is skipped.
        if (!arrange::set_partition_path(isa)) continue;
        for (std::uint64_t seed : {0ULL, 42ULL, ~0ULL}) {
            for (std::uint64_t n :
                 {1ULL, 2ULL, 3ULL, 10ULL, 100ULL, 1000ULL, 100000ULL, (1ULL << 31) + 1,
                  (1ULL << 32) - 1, 1ULL << 32, (1ULL << 63) + 1, ~0ULL}) {
                // Both generators start from the same seed and run on through all 20 rounds, so a
                // word lost or reordered in one batch also shows in the batches after it. The
                // reference advances by exactly the `got` indices that the batch returned.
                auto reference = Pcg64::with_seed(seed);
                IndexDraws draws(Pcg64::with_seed(seed), n);
                std::uint64_t batch[IndexDraws::batch];
                // Whole batches and shorter draws, as the last batch of a replicate takes.
                constexpr std::size_t words[] = {IndexDraws::batch, 4, 12, 64, 100};
                for (int round = 0; round < 20; ++round) {
                    const std::size_t got = draws.next(batch, draws.words_for(words[round % 5]));
                    for (std::size_t i = 0; i < got; ++i)
                        ASSERT_EQ(batch[i], reference.draw_index(n))
                            << arrange::isa_name(isa) << " " << seed << " " << n;
                }
            }
        }
    }
    arrange::set_partition_path(initial);
}

} // namespace
} // namespace kovalin::test
