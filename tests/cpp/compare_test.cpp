/*
 * Holds the batched comparison of many candidates with one incumbent to the results of the simpler
 * one-pair calls, bit for bit. Random rows go through the batch once with sorted differences and
 * once without, and each candidate is then recomputed alone. A second test does the same one level
 * up, setting several groups in one job against separate calls. The last covers input for which a
 * call must report failure instead of returning numbers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/bootstrap.hpp"
#include "kernels/compare.hpp"
#include "kernels/cvar.hpp"

namespace kovalin::test {
namespace {

VectorView view_of(const double* v, std::size_t n) {
    return VectorView{reinterpret_cast<const std::byte*>(v), static_cast<std::ptrdiff_t>(n), 8,
                      true};
}

struct Case {
    std::size_t m, n;
    std::uint64_t b, seed;
    double alpha, eta;
    int distinct; // values drawn from this many (ties), 0 for continuous
};

// Each candidate's row is the one-pair bootstrap of that candidate, bit for bit.
TEST(Compare, EveryRowIsTheOnePairBootstrap) {
    // The cases reach the edges: a single sample per row, eta at 0 and 1, heavy ties and one long
    // row. The seed UINT64_MAX - 100 with 333 replicates makes seed + replicate wrap to 0 at
    // replicate 101.
    const Case cases[] = {
        {8, 400, 1000, 7, 0.1, 0.05, 0},
        {3, 1, 40, 0, 0.5, 0.5, 0},
        {5, 37, 333, UINT64_MAX - 100, 0.07, 0.0, 5},
        {4, 64, 2500, 1, 0.25, 1.0, 2},
        {2, 40000, 6, 3, 0.01, 0.2, 0},
    };
    std::mt19937_64 rng(11);
    for (const Case& c : cases) {
        std::normal_distribution<double> normal;
        const auto draw = [&] {
            if (c.distinct == 0) return normal(rng);
            // With distinct = 5 this gives -1 to 3 before the random sign flip, so a zero can come
            // out as 0.0 or -0.0.
            const auto v = static_cast<double>(rng() % c.distinct) - 1.0;
            return rng() % 2 ? v : -v; // both zeros among the ties
        };
        std::vector<double> rows(c.m * c.n), incumbent(c.n);
        for (double& x : rows)
            x = draw();
        for (double& x : incumbent)
            x = draw();
        std::vector<double> differences(c.m * c.b), lci(c.m), uci(c.m), se(c.m);
        const Candidates inputs{rows.data(), c.m, incumbent.data(), c.n};
        // Results are written into the caller's vectors, which must already have their full size;
        // an empty optional means success.
        const auto error =
            compare_candidates(inputs, c.alpha, c.eta, c.b, c.seed, {differences, lci, uci, se});
        ASSERT_FALSE(error.has_value());
        // Without the sorted rows: the same limits, by selection.
        std::vector<double> unsorted(c.m * c.b), lci_selected(c.m), uci_selected(c.m), se2(c.m);
        // The trailing false asks for limits without sorted rows. The order within `unsorted` then
        // means nothing, so that vector is not compared.
        ASSERT_FALSE(compare_candidates(inputs, c.alpha, c.eta, c.b, c.seed,
                                        {unsorted, lci_selected, uci_selected, se2, false})
                         .has_value());
        for (std::size_t j = 0; j < c.m; ++j) {
            const auto row = view_of(rows.data() + j * c.n, c.n);
            auto one = paired_percentile_bootstrap(row, view_of(incumbent.data(), c.n), c.alpha,
                                                   c.eta, c.b, c.seed);
            // The one-pair call returns just a lower limit, so the upper one is obtained as the
            // lower limit at 1 - eta, for example 0.95 for an eta of 0.05.
            auto upper = paired_percentile_bootstrap(row, view_of(incumbent.data(), c.n), c.alpha,
                                                     1.0 - c.eta, c.b, c.seed);
            ASSERT_TRUE(one.ok() && upper.ok());
            for (const double limit : {lci[j], lci_selected[j]})
                EXPECT_EQ(std::bit_cast<std::uint64_t>(limit),
                          std::bit_cast<std::uint64_t>(one.value().lci));
            for (const double limit : {uci[j], uci_selected[j]})
                EXPECT_EQ(std::bit_cast<std::uint64_t>(limit),
                          std::bit_cast<std::uint64_t>(upper.value().lci));
            // The one-pair result offers nothing to set se against here, so the two batch modes
            // are checked against each other.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(se[j]), std::bit_cast<std::uint64_t>(se2[j]));
            // An assertion that stops at the first mismatch, since one wrong row could otherwise
            // print thousands of failures.
            for (std::size_t b = 0; b < c.b; ++b)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(differences[j * c.b + b]),
                          std::bit_cast<std::uint64_t>(one.value().differences.data()[b]))
                    << "candidate " << j << ", replicate " << b;
        }
        std::vector<double> cvars(c.m);
        ASSERT_TRUE(lower_tail_cvar_rows(rows.data(), c.m, c.n, c.alpha, cvars));
        for (std::size_t j = 0; j < c.m; ++j)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(cvars[j]),
                      std::bit_cast<std::uint64_t>(
                          lower_tail_cvar(view_of(rows.data() + j * c.n, c.n), c.alpha).value()));
    }
}

// Groups in one job: each group's results are its own call's, bit for bit,
// sorted or selected, whatever the groups beside it.
TEST(Compare, GroupsTogetherAreEachGroupAlone) {
    constexpr std::size_t groups = 5, m = 3, n = 50, b = 301;
    std::mt19937_64 rng(12);
    std::normal_distribution<double> normal;
    std::vector<double> rows(groups * m * n), incumbents(groups * n);
    for (double& x : rows)
        x = normal(rng);
    for (double& x : incumbents)
        x = normal(rng);
    // The wrapping seed sits beside ordinary ones, and 42 appears twice over different data, so
    // groups sharing a seed must still not affect each other.
    const std::uint64_t seeds[groups] = {0, 1, UINT64_MAX, 42, 42};
    for (const bool ascending : {true, false}) {
        std::vector<double> differences(groups * m * b), lci(groups * m), uci(groups * m),
            se(groups * m);
        // Results are laid out group by group, then candidate by candidate: with m = 3, candidate
        // 1 of group 2 has its limits at index 2 * 3 + 1 = 7.
        ASSERT_FALSE(compare_groups({rows.data(), groups, m, incumbents.data(), n, seeds}, 0.2, 0.1,
                                    b, {differences, lci, uci, se, ascending})
                         .has_value());
        for (std::size_t g = 0; g < groups; ++g) {
            std::vector<double> d(m * b), l(m), u(m), e(m);
            ASSERT_FALSE(
                compare_candidates({rows.data() + g * m * n, m, incumbents.data() + g * n, n}, 0.2,
                                   0.1, b, seeds[g], {d, l, u, e, ascending})
                    .has_value());
            for (std::size_t j = 0; j < m; ++j) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(lci[g * m + j]),
                          std::bit_cast<std::uint64_t>(l[j]));
                EXPECT_EQ(std::bit_cast<std::uint64_t>(uci[g * m + j]),
                          std::bit_cast<std::uint64_t>(u[j]));
                EXPECT_EQ(std::bit_cast<std::uint64_t>(se[g * m + j]),
                          std::bit_cast<std::uint64_t>(e[j]));
            }
            if (!ascending) continue; // the rows' order then has no meaning
            for (std::size_t i = 0; i < m * b; ++i)
                ASSERT_EQ(std::bit_cast<std::uint64_t>(differences[g * m * b + i]),
                          std::bit_cast<std::uint64_t>(d[i]));
        }
    }
}

TEST(Compare, OverflowingDifferencesAndNanSamplesAreReported) {
    // Each sample is finite, but adding two gives 2e308, beyond the largest double of about
    // 1.8e308. With alpha at 1.0 all eight samples belong to the tail.
    const std::vector<double> huge(8, 1e308);
    std::vector<double> differences(4), lci(1), uci(1), se(1);
    const auto error = compare_candidates({huge.data(), 1, huge.data(), 8}, 1.0, 0.5, 4, 1,
                                          {differences, lci, uci, se});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, CallError::Kind::value_error);
    // Read as two rows of one sample, of which the second is NaN: one bad row is enough to make
    // the whole call return false.
    const std::vector<double> one_nan = {1.0, std::numeric_limits<double>::quiet_NaN()};
    std::vector<double> out(2);
    EXPECT_FALSE(lower_tail_cvar_rows(one_nan.data(), 2, 1, 0.5, out));
}

} // namespace
} // namespace kovalin::test
