/*
 * Checks the paired percentile bootstrap and the percentile it ends with, mostly bit for bit. Some
 * tests compare with recorded values; others rebuild the answer by calling replicate_difference
 * once per replicate, with seed + b for replicate b, and sorting the results, because the
 * bootstrap returns its differences in ascending order. The rest covers the stop check,
 * interpolation, faults raised by percentile and errors returned in the result. Inputs travel as
 * borrowed views over local vectors, which have to outlive the call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "fault_message.hpp"
#include "kernels/arrange.hpp"
#include "kernels/bootstrap.hpp"
#include "kernels/sort.hpp"
#include "kernels/stop_points.hpp"
#include "vectors.hpp"

namespace kovalin::test {
namespace {

// The view borrows the vector's storage, so the vector has to outlive it and must not reallocate.
// 8 is the step in bytes from one double to the next, and true marks the values as contiguous.
VectorView view_of(const std::vector<double>& v) {
    return VectorView{reinterpret_cast<const std::byte*>(v.data()),
                      static_cast<std::ptrdiff_t>(v.size()), 8, true};
}

std::vector<double> one_to_ten() {
    return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
}
std::vector<double> ten_to_one() {
    return {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
}

TEST(Bootstrap, ReferenceVectors) {
    const auto cases = load_vectors("bootstrap.jsonl");
    ASSERT_FALSE(cases.empty());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto z_c = floats(c["z_c"]);
        const auto z_p = floats(c["z_cprime"]);
        std::optional<std::uint64_t> seed;
        // A null seed stays an empty optional, and such a case is still held to the recorded bits
        // below.
        if (!c["seed"].is_null()) seed = c["seed"].get<std::uint64_t>();
        auto result = paired_percentile_bootstrap(view_of(z_c), view_of(z_p), from_bits(c["alpha"]),
                                                  from_bits(c["eta"]),
                                                  c["n_bootstrap"].get<std::uint64_t>(), seed);
        ASSERT_TRUE(result.ok()) << "case " << i;
        // Comparing bits tells 0.0 from -0.0, which == on doubles would not.
        EXPECT_EQ(bits(result.value().lci), bits(from_bits(c["lci"]))) << "case " << i;
        const auto d = result.value().differences.span();
        EXPECT_EQ(bit_patterns({d.begin(), d.end()}), bit_patterns(floats(c["differences"])))
            << "case " << i;
    }
}

TEST(Bootstrap, WorkedExampleReplicates) {
    const auto a = one_to_ten(), b = ten_to_one();
    const double expected[] = {1.5, 3.0, 0.0, 0.0, 1.5};
    for (std::uint64_t r = 0; r < 5; ++r)
        EXPECT_EQ(replicate_difference(a, b, 2, 42 + r), expected[r]);
    const double second[] = {-0.6000000000000001, 3.0, -0.20000000000000018, 0.19999999999999973};
    for (std::uint64_t r = 0; r < 4; ++r)
        EXPECT_EQ(replicate_difference(a, b, 5, 7 + r), second[r]);
}

// Inputs long enough to be read from an interleaved copy give the replicates
// that the two arrays as they are give.
TEST(Bootstrap, InterleavedInputsGiveTheSameReplicates) {
    std::mt19937_64 random(9);
    std::normal_distribution<double> normal;
    std::vector<double> c(40000), p(40000);
    for (std::size_t i = 0; i < c.size(); ++i)
        c[i] = normal(random), p[i] = normal(random);
    c[17] = -0.0; // ties and zeros of both signs go through the copy unchanged
    p[17] = 0.0;
    // An alpha of 0.1 over 40000 values makes a tail of 4000, the count passed to
    // replicate_difference below.
    auto result = paired_percentile_bootstrap(view_of(c), view_of(p), 0.1, 0.05, 8, 5);
    ASSERT_TRUE(result.ok());
    std::vector<double> expected;
    for (std::uint64_t b = 0; b < 8; ++b)
        expected.push_back(replicate_difference(c, p, 4000, 5 + b));
    sort_ascending(expected);
    const auto d = result.value().differences.span();
    EXPECT_EQ(bit_patterns({d.begin(), d.end()}), bit_patterns(expected));
}

// On every path the bootstrap of NaN-free inputs, whose selections take
// their first rounds while the values are gathered, gives the replicates of
// resamples gathered whole: lengths about the thresholds and past a look
// for a stop, tails on both sides of half the resample, ties and zeros of
// both signs, and inputs most of whose values equal the likely pivot, so
// that the first round often goes on to the right.
TEST(Bootstrap, GatheredFirstRoundsGiveTheSameReplicates) {
    // The loop forces one path after another, so the last statement of the test puts this one
    // back.
    const arrange::Isa initial = arrange::partition_path();
    std::mt19937_64 random(31);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> few(-3, 3);
    for (const auto isa : {arrange::Isa::scalar, arrange::Isa::avx2, arrange::Isa::avx512}) {
        if (!arrange::set_partition_path(isa)) continue;
        for (const std::size_t n : {17u, 18u, 31u, 40u, 64u, 100u, 129u, 1000u, 4099u, 20000u}) {
            for (int kind = 0; kind < 3; ++kind) {
                std::vector<double> c(n), p(n);
                for (std::size_t i = 0; i < n; ++i) {
                    // Kind 0 is normal; kind 1 takes steps of 0.5 from -1.5 to 1.5, with zeros of
                    // both signs; kind 2 is 1.0 about four times in five and otherwise lies around
                    // -3.
                    c[i] = kind == 0   ? normal(random)
                           : kind == 1 ? (few(random) == 0 ? (random() % 2 ? 0.0 : -0.0)
                                                           : few(random) * 0.5)
                                       : (random() % 5 != 0 ? 1.0 : normal(random) - 3.0);
                    p[i] = kind == 2 ? c[(i + 1) % n] : normal(random);
                }
                for (const double alpha : {0.05, 0.1, 0.3, 0.49, 0.6}) {
                    constexpr std::uint64_t replicates = 16, seed = 3;
                    auto result = paired_percentile_bootstrap(view_of(c), view_of(p), alpha, 0.05,
                                                              replicates, seed);
                    ASSERT_TRUE(result.ok());
                    // The tail length is alpha * n rounded up, and at least 1: for n = 17, alpha
                    // 0.05 gives 0.85 and so 1, while 0.6 gives 10.2 and so 11, past half of 17.
                    // It has to agree with the bootstrap's own rounding, or the replicates differ.
                    const std::uint64_t k = static_cast<std::uint64_t>(
                        std::max(1.0, std::ceil(alpha * static_cast<double>(n))));
                    std::vector<double> expected;
                    for (std::uint64_t b = 0; b < replicates; ++b)
                        expected.push_back(replicate_difference(c, p, k, seed + b));
                    sort_ascending(expected);
                    const auto d = result.value().differences.span();
                    ASSERT_EQ(bit_patterns({d.begin(), d.end()}), bit_patterns(expected))
                        << arrange::isa_name(isa) << " n=" << n << " kind " << kind << " alpha "
                        << alpha;
                }
            }
        }
    }
    arrange::set_partition_path(initial);
}

// A stop asked for while the inputs are scanned for NaN (a look every
// stop_span values) ends the call with Interrupted.
TEST(Bootstrap, StopDuringTheNanScan) {
    const StopScope stops([] { return true; });
    // Longer than one stop_span, so the scan reaches a look before it ends.
    const std::vector<double> c(stop_span + 3, 1.0), p(stop_span + 3, 2.0);
    EXPECT_THROW((void)paired_percentile_bootstrap(view_of(c), view_of(p), 0.1, 0.05, 1, 0),
                 Interrupted);
}

TEST(Bootstrap, PercentileInterpolation) {
    const std::vector<double> d{0.0, 0.0, 1.5, 1.5, 3.0};
    struct Case {
        double eta, lci;
    };
    // The position is eta * (5 - 1), read linearly between neighbours: 0.8 gives 3.2, hence 1.5 +
    // 0.2 * (3.0 - 1.5) = 1.8 up to rounding. A negative eta yields the first value.
    const Case cases[] = {
        {0.1, 0.0}, {0.5, 1.5}, {0.8, 1.8000000000000003}, {1.0, 3.0}, {-0.5, 0.0}};
    for (const auto& c : cases)
        EXPECT_EQ(bits(percentile(d, c.eta)), bits(c.lci)) << c.eta;
    EXPECT_TRUE(std::isnan(percentile(d, std::numeric_limits<double>::quiet_NaN())));
    const std::vector<double> one{2.5};
    for (double eta : {5.0, -3.0, 0.5})
        EXPECT_EQ(percentile(one, eta), 2.5);
    const std::vector<double> four{-0.6000000000000001, -0.20000000000000018, 0.19999999999999973,
                                   3.0};
    EXPECT_EQ(bits(percentile(four, 0.25)), bits(-0.30000000000000016));
}

std::string fault_of(const std::vector<double>& d, double eta) {
    return test::fault_message_of([&] { (void)percentile(d, eta); });
}

TEST(Bootstrap, PercentilePositionFaults) {
    const std::vector<double> five{0, 1, 2, 3, 4};
    // 1.0000001 * 4 lies just above 4, so the upper neighbour would be index 5, one past the end.
    EXPECT_EQ(fault_of(five, 1.0000001),
              "percentile position 5 is out of range for 5 bootstrap differences");
    // An infinite position is reported as 2^64 - 1, the largest unsigned 64-bit value.
    EXPECT_EQ(
        fault_of(five, std::numeric_limits<double>::infinity()),
        "percentile position 18446744073709551615 is out of range for 5 bootstrap differences");
    // With no differences, count - 1 wraps to 2^64 - 1, which as a double is 2^64; half of that is
    // 2^63, the position in the message.
    EXPECT_EQ(
        fault_of({}, 0.5),
        "percentile position 9223372036854775808 is out of range for 0 bootstrap differences");
}

TEST(Bootstrap, CallErrorsInOrder) {
    const auto a = one_to_ten();
    const std::vector<double> three{1, 2, 3};
    // Five values 16 bytes apart fit in the ten doubles. The other input has three, so the first
    // call breaks both rules, and the contiguity error has to win.
    const VectorView strided{reinterpret_cast<const std::byte*>(a.data()), 5, 16, false};
    auto first = paired_percentile_bootstrap(strided, view_of(three), 0.5, 0.5, 3, std::nullopt);
    ASSERT_FALSE(first.ok());
    EXPECT_STREQ(first.error().message, "The given array is not contiguous");
    auto lengths =
        paired_percentile_bootstrap(view_of(a), view_of(three), 0.5, 0.5, 3, std::nullopt);
    ASSERT_FALSE(lengths.ok());
    EXPECT_STREQ(lengths.error().message, "z_c and z_cprime must have the same length.");
}

} // namespace
} // namespace kovalin::test
