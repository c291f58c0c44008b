/*
 * Checks the lower tail from the count of samples, through the mean of the k smallest, to the
 * errors of the outer call. Numeric results are compared by bit pattern, since == would take -0.0
 * for 0.0, and NaN is tested separately. `tail_mean` gets a mutable copy of the samples, a spare
 * buffer of the same length and a flag saying whether a NaN is present, so callers must work out
 * that flag beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/fault.hpp"
#include "fault_message.hpp"
#include "kernels/cvar.hpp"
#include "kernels/tail.hpp"
#include "vectors.hpp"

namespace kovalin::test {
namespace {

constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

TEST(TailCount, RoundsTheProductUpWithoutTolerance) {
    struct Case {
        double alpha;
        std::uint64_t n, k;
    };
    // 0.07 * 100 is 7.000000000000001 in doubles and so counts 8, while 0.2 * 10 is exactly 2. The
    // count is at least 1, also for zero, negative or NaN alpha and for n = 0, and products too
    // large for 64 bits give the largest value.
    const Case cases[] = {
        {0.07, 100, 8},      {0.5, 3, 2},     {1.0, 5, 5},   {1.0000000000000002, 5, 6},
        {0.0, 10, 1},        {-0.0, 10, 1},   {-3.0, 10, 1}, {-inf, 10, 1},
        {nan, 10, 1},        {1e-300, 10, 1}, {0.5, 0, 1},   {inf, 3, u64_max},
        {1e300, 3, u64_max}, {0.2, 10, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tail_count(c.alpha, c.n), c.k) << c.alpha << " " << c.n;
}

TEST(TailMean, MatchesReferenceVectors) {
    const auto cases = load_vectors("tail_mean.jsonl");
    ASSERT_FALSE(cases.empty());
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto samples = floats(cases[c]["samples"]);
        const double alpha = from_bits(cases[c]["alpha"]);
        // The fields are the first byte, the length, the step in bytes and whether the samples are
        // contiguous.
        const VectorView view{reinterpret_cast<const std::byte*>(samples.data()),
                              static_cast<std::ptrdiff_t>(samples.size()), 8, true};
        auto result = lower_tail_cvar(view, alpha);
        ASSERT_TRUE(result.ok()) << "case " << c;
        EXPECT_EQ(bits(result.value()), bits(from_bits(cases[c]["expected"])))
            << "case " << c << " (" << cases[c]["kind"] << ", n=" << samples.size() << ")";
    }
}

TEST(TailMean, SignedZerosAndInfinities) {
    struct Case {
        std::vector<double> v;
        std::uint64_t k;
        double expected;
    };
    // Two negative zeros must stay -0.0, which a sum started at 0.0 would lose. Of equal zeros the
    // one that came first is taken. In ascending order -1e16 + 1.0 rounds back to -1e16 and the
    // total is 0; in the given order it would be 1. The sum of two 1.7e308 overflows before the
    // division.
    const Case cases[] = {
        {{-0.0, -0.0, -0.0}, 2, -0.0}, {{0.0, -0.0, 1.0}, 1, 0.0},   {{-0.0, 0.0, 1.0}, 1, -0.0},
        {{1e16, -1e16, 1.0}, 3, 0.0},  {{1.7e308, 1.7e308}, 2, inf}, {{nan}, 1, nan},
    };
    for (const auto& c : cases) {
        auto v = c.v;
        std::vector<double> spare(v.size());
        const double got = tail_mean(v, spare, c.k, std::isnan(v[0]));
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(got));
        else
            EXPECT_EQ(bits(got), bits(c.expected));
    }
    // No input is NaN here, so the flag is false; the NaN arises from adding the two infinities.
    std::vector<double> both{-inf, inf}, spare(2);
    EXPECT_TRUE(std::isnan(tail_mean(both, spare, 2, false)));
}

std::string fault_message(std::vector<double> v, std::uint64_t k) {
    std::vector<double> copy(v.size()), spare(v.size());
    const bool has_nan = copy_finding_nan(v, copy.data());
    return test::fault_message_of([&] { (void)tail_mean(copy, spare, k, has_nan); });
}

TEST(TailMean, Faults) {
    // The position is k - 1, so k = 6 asks for position 5, one past the end of five values.
    EXPECT_EQ(fault_message({1, 2, 3, 4, 5}, 6),
              "selection position 5 is out of range for a sequence of length 5");
    EXPECT_EQ(fault_message({}, 1),
              "selection position 0 is out of range for a sequence of length 0");
    EXPECT_EQ(fault_message({1.0, 2.0}, u64_max),
              "selection position 18446744073709551614 is out of range for a sequence of length 2");
    // The smallest value would be 1.0, yet the NaN still raises the fault. A lone NaN, as in the
    // test above, gives NaN instead.
    EXPECT_EQ(fault_message({1.0, nan}, 1), unordered_comparison_message);
    // The range is checked before any value is compared.
    EXPECT_EQ(fault_message({1.0, nan}, 3),
              "selection position 2 is out of range for a sequence of length 2");
}

TEST(Cvar, CallErrors) {
    const double data[] = {1.0, 2.0, 3.0};
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    // Two values 16 bytes apart, 1.0 and 3.0. These errors come back in the result and are not
    // raised as a Fault.
    auto strided = lower_tail_cvar(VectorView{bytes, 2, 16, false}, 0.5);
    ASSERT_FALSE(strided.ok());
    EXPECT_STREQ(strided.error().message, "The given array is not contiguous");
    auto empty = lower_tail_cvar(VectorView{bytes, 0, 8, true}, 0.5);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind, CallError::Kind::value_error);
    EXPECT_STREQ(empty.error().message, "Samples array cannot be empty.");
}

} // namespace
} // namespace kovalin::test
