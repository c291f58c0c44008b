// The selection of the front leaves v[0, t] exactly where select_nth() does,
// on every path, from borrowed samples at any alignment, in place and with a
// spare buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kernels/arrange.hpp"
#include "kernels/select.hpp"
#include "kernels/select_front.hpp"
#include "kernels/short_sort.hpp"
#include "kernels/stop_points.hpp"
#include "vectors.hpp"

namespace kovalin::test {
namespace {

std::vector<arrange::Isa> paths_here() {
    std::vector<arrange::Isa> paths;
    for (const auto isa : {arrange::Isa::scalar, arrange::Isa::avx2, arrange::Isa::avx512})
        if (arrange::isa_available(isa)) paths.push_back(isa);
    return paths;
}

class EverySelectionPath : public ::testing::Test {
  protected:
    void TearDown() override { arrange::set_partition_path(initial); }
    const arrange::Isa initial = arrange::partition_path();
};

std::vector<std::uint64_t> front_bits(const std::vector<double>& v, std::size_t t) {
    return bit_patterns(std::vector<double>(v.begin(), v.begin() + static_cast<long>(t) + 1));
}

// Samples of every kind, lengths on both sides of the thresholds and past a
// look for a stop, positions in small tails, large ones (where the first
// round goes right) and at the ends. The pivot lands at 0 and further on
// with the sorted and reversed kinds; the fifth kind, a maximum at the three
// places the pivot of a short range is chosen from, has all values but two
// below the pivot, filling the working copy up to its end; the last, a
// minimum there, sends the first round to the right even in a small tail.
TEST_F(EverySelectionPath, FrontAsTheSelection) {
    std::mt19937_64 random(17);
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> small(-4, 4);
    const std::size_t lengths[] = {2, 16, 17, 18, 31, 64, 100, 129, 1000, 4099, 3 * stop_span + 7};
    for (const auto isa : paths_here()) {
        ASSERT_TRUE(arrange::set_partition_path(isa));
        for (int round = 0; round < 1200; ++round) {
            const std::size_t n = lengths[round % std::size(lengths)];
            if (n > 10000 && round >= 55) continue; // each kind once
            const int kind = (round / static_cast<int>(std::size(lengths))) % 7;
            std::vector<double> v(n);
            for (std::size_t i = 0; i < n; ++i)
                v[i] = kind == 0   ? normal(random)
                       : kind == 1 ? small(random) * 0.5
                       : kind == 2 ? (random() % 2 ? 0.0 : -0.0)
                       : kind == 3 ? static_cast<double>(i)
                       : kind == 4 ? -static_cast<double>(i)
                                   : normal(random);
            if (kind >= 5)
                for (const std::size_t at : {std::size_t{0}, 4 * (n / 8), 7 * (n / 8)})
                    v[at] = kind == 5 ? 1e300 : -1e300;
            const std::size_t tails[] = {0, n / 20, n / 10, n / 2, n - 1 - n / 7, n - 1};
            const std::size_t t = std::min(n - 1, tails[random() % std::size(tails)]);
            auto expected = v;
            select_nth(expected, t);

            // Borrowed, at every alignment within a float.
            const std::size_t shift = random() % 8;
            std::vector<std::byte> bytes(n * sizeof(double) + 8);
            std::memcpy(bytes.data() + shift, v.data(), n * sizeof(double));
            // Guards past the working copy catch a store beyond its end.
            std::vector<double> working(n + 4, 7.0);
            ASSERT_FALSE(select_front_from(DoubleRun(bytes.data() + shift, n),
                                           std::span(working).first(n), t));
            ASSERT_EQ(bit_patterns({working.end() - 4, working.end()}),
                      bit_patterns({7.0, 7.0, 7.0, 7.0}));
            ASSERT_EQ(front_bits(working, t), front_bits(expected, t))
                << arrange::isa_name(isa) << " borrowed, round " << round << " n=" << n
                << " t=" << t;

            auto in_place = v;
            select_front(in_place, t);
            ASSERT_EQ(front_bits(in_place, t), front_bits(expected, t))
                << arrange::isa_name(isa) << " in place, round " << round << " n=" << n
                << " t=" << t;

            // With a spare the front is left in either buffer, and nothing is
            // written past the spare's end.
            auto first = v;
            std::vector<double> spare(n + 4, 7.0);
            const double* const front = select_front(first, t, std::span(spare).first(n));
            ASSERT_TRUE(front == first.data() || front == spare.data());
            ASSERT_EQ(bit_patterns({spare.end() - 4, spare.end()}),
                      bit_patterns({7.0, 7.0, 7.0, 7.0}));
            ASSERT_EQ(bit_patterns({front, front + t + 1}), front_bits(expected, t))
                << arrange::isa_name(isa) << " with a spare, round " << round << " n=" << n
                << " t=" << t;
        }
    }
}

// The short sort that finishes a selection's range is straight insertion's
// stable sort on every path: every length up to 16, ties and signed zeros.
TEST_F(EverySelectionPath, ShortSortIsTheInsertion) {
    std::mt19937_64 random(23);
    std::uniform_int_distribution<int> few(-2, 2);
    std::normal_distribution<double> normal;
    for (const auto isa : paths_here()) {
        ASSERT_TRUE(arrange::set_partition_path(isa));
        for (int round = 0; round < 30000; ++round) {
            const std::size_t m =
                2 + static_cast<std::size_t>(round) % (arrange::short_sort_most - 1);
            const std::size_t lo = random() % 3;
            std::vector<double> v(lo + m + 2, 9.0);
            for (std::size_t i = lo; i < lo + m; ++i) {
                const int k = few(random);
                v[i] = round % 3 == 0 ? normal(random)
                       : k == 0       ? (random() % 2 ? 0.0 : -0.0)
                                      : k * 0.5;
            }
            auto expected = v;
            arrange::insert(expected.data(), lo, lo + m, 1);
            arrange::short_sort(v.data(), lo, lo + m);
            ASSERT_EQ(bit_patterns(v), bit_patterns(expected))
                << arrange::isa_name(isa) << " round " << round << " m=" << m;
        }
    }
}

TEST_F(EverySelectionPath, BorrowedNanIsReported) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto isa : paths_here()) {
        ASSERT_TRUE(arrange::set_partition_path(isa));
        for (const std::size_t n : {1u, 2u, 40u, 1001u}) {
            for (const std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
                std::vector<double> v(n, 1.0), working(n);
                v[at] = nan;
                EXPECT_TRUE(select_front_from(DoubleRun(v), working, n / 20))
                    << arrange::isa_name(isa) << " n=" << n << " at " << at;
            }
        }
    }
}

} // namespace
} // namespace kovalin::test
