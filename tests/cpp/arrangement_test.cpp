// The selection and the sort leave every value exactly where the reference
// arrangement does.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <set>

#include "kernels/arrange.hpp"
#include "kernels/select.hpp"
#include "kernels/sort.hpp"
#include "vectors.hpp"

namespace kovalin::test {
namespace {

// Applies `arrange` to every input of a vectors file and compares the whole
// array afterwards; also checks that the vectors still take the rare paths.
template <class Arrange>
void check_arrangement(const char* file, Arrange arrange, std::initializer_list<const char*> rare) {
    std::set<std::string> paths_seen;
    const auto cases = load_vectors(file);
    ASSERT_FALSE(cases.empty());
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const auto& entry = cases[c];
        std::vector<double> v = floats(entry["input"]);
        arrange(v, entry);
        EXPECT_EQ(bit_patterns(v), bit_patterns(floats(entry["expected"])))
            << file << " case " << c << " (" << entry["kind"] << ", n=" << v.size() << ")";
        for (const auto& p : entry["paths"])
            paths_seen.insert(p.get<std::string>());
    }
    for (const char* path : rare)
        EXPECT_TRUE(paths_seen.count(path)) << path;
}

TEST(Selection, MatchesReferenceArrangement) {
    check_arrangement("select_arrangement.jsonl",
                      [](std::vector<double>& v, const auto& entry) {
                          select_nth(v, entry["index"].template get<std::size_t>());
                      },
                      {"select_mom", "ninthers_12", "ninthers_64", "select_equal_part"});
}

TEST(Selection, ExtremesKeepTheFirstOfEqualValues) {
    struct Case {
        std::vector<double> input;
        std::size_t t;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {{5.0}, 0, {5.0}},
        {{0.3, 0.2, 0.1}, 2, {0.1, 0.2, 0.3}},           // first max moves to the end
        {{2.0, 1.0, 2.0, 0.5}, 3, {0.5, 1.0, 2.0, 2.0}}, // first of equal maxima
        {{0.0, -0.0, 1.0}, 0, {0.0, -0.0, 1.0}},         // first of equal minima stays
        {{1.0, -0.0, 0.0}, 0, {-0.0, 1.0, 0.0}},
        {{3.0, 1.0, 2.0, 0.0}, 1, {0.0, 1.0, 2.0, 3.0}}, // n <= 16: insertion sort
    };
    for (const auto& c : cases) {
        auto v = c.input;
        select_nth(v, c.t);
        EXPECT_EQ(bit_patterns(v), bit_patterns(c.expected));
    }
}

TEST(Sort, MatchesReferenceArrangement) {
    check_arrangement("sort_arrangement.jsonl",
                      [](std::vector<double>& v, const auto&) { sort_ascending(v); },
                      {"sort_heap", "sort_whole_run_asc", "sort_whole_run_desc", "small_merge",
                       "sort_equal_part"});
}

TEST(Sort, ShortListsKeepEqualValuesInOrder) {
    std::vector<double> v{0.0, -1.0, -0.0, 2.0, 0.0, -0.0};
    sort_ascending(v);
    EXPECT_EQ(bit_patterns(v), bit_patterns({-1.0, 0.0, -0.0, 0.0, -0.0, 2.0}));
}

// The quick sort of many values gives the same bits as the fixed arrangement:
// by a radix sort when the values hold at most one kind of zero, by the
// arrangement itself when they hold both.
TEST(QuickSort, SameBitsAsTheArrangement) {
    std::mt19937_64 random(5);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::function<double()> draw;
    };
    std::normal_distribution<double> normal;
    std::uniform_int_distribution<int> few(-3, 3);
    const Case cases[] = {
        {"normal", [&] { return normal(random); }},
        {"few values, +0.0 only", [&] { return double(few(random)); }},
        {"few values, -0.0 only",
         [&] {
             const int k = few(random);
             return k == 0 ? -0.0 : k;
         }},
        {"both zeros", [&] { return few(random) < 0 ? -0.0 : (few(random) < 0 ? 0.0 : 1.5); }},
        {"infinities and subnormals",
         [&] {
             const int k = few(random);
             return k == -3 ? -inf : k == 3 ? inf : k * 4e-320;
         }},
    };
    for (const auto& c : cases) {
        for (std::size_t n : {2000u, 100000u}) {
            std::vector<double> v(n);
            for (double& x : v)
                x = c.draw();
            std::vector<double> expected = v;
            sort_ascending(expected);
            sort_ascending_quickly(v);
            EXPECT_EQ(bit_patterns(v), bit_patterns(expected)) << c.name << " n=" << n;
        }
    }
}

// The vector block step leaves every value where the scalar loop does: on
// every arrangement vector through both paths, and on random partitions of
// every kind of value, length and pivot.
// Every block step this processor has, against the scalar loop.
class EveryPartitionPath : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto isa : {arrange::Isa::avx2, arrange::Isa::avx512}) {
            if (arrange::isa_available(isa))
                vector_paths.push_back(isa);
            else
                std::cout << "[ NOTE     ] no " << arrange::isa_name(isa) << " on this processor\n";
        }
        if (vector_paths.empty()) GTEST_SKIP() << "this processor has neither AVX2 nor AVX-512VL";
    }
    void TearDown() override { arrange::set_partition_path(initial); }
    const arrange::Isa initial = arrange::partition_path();
    std::vector<arrange::Isa> vector_paths;
};

TEST_F(EveryPartitionPath, ReferenceArrangements) {
    std::vector<arrange::Isa> all = vector_paths;
    all.push_back(arrange::Isa::scalar);
    for (const arrange::Isa isa : all) {
        ASSERT_TRUE(arrange::set_partition_path(isa));
        check_arrangement("select_arrangement.jsonl",
                          [](std::vector<double>& v, const auto& entry) {
                              select_nth(v, entry["index"].template get<std::size_t>());
                          },
                          {});
        check_arrangement("sort_arrangement.jsonl",
                          [](std::vector<double>& v, const auto&) { sort_ascending(v); }, {});
    }
}

TEST_F(EveryPartitionPath, IdenticalArrays) {
    std::mt19937_64 random(11);
    std::uniform_int_distribution<int> small(-4, 4);
    std::normal_distribution<double> normal;
    for (int round = 0; round < 100020; ++round) {
        // The last rounds are long enough to look for a stop on the way.
        const std::size_t n = round >= 100000 ? 3 * stop_span + random() % 5000
                                              : 2 + random() % (round % 10 == 0 ? 5000 : 300);
        std::vector<double> v(n);
        const int kind = round % 3;
        for (double& x : v)
            x = kind == 0   ? normal(random)
                : kind == 1 ? small(random) * 0.5
                            : (random() % 2 ? 0.0 : -0.0);
        const std::size_t p = random() % n;
        const bool less = round % 2 == 0;
        const auto partitioned = [&](arrange::Isa isa, std::vector<double>& w) {
            arrange::set_partition_path(isa);
            return less ? arrange::partition(w.data(), 0, n, p, arrange::Less{})
                        : arrange::partition(w.data(), 0, n, p, arrange::NotGreater{});
        };
        auto scalar = v;
        const std::size_t c_scalar = partitioned(arrange::Isa::scalar, scalar);
        for (const arrange::Isa isa : vector_paths) {
            auto vector = v;
            const std::size_t c_vector = partitioned(isa, vector);
            ASSERT_EQ(c_scalar, c_vector) << arrange::isa_name(isa) << " round " << round;
            ASSERT_EQ(bit_patterns(scalar), bit_patterns(vector))
                << arrange::isa_name(isa) << " round " << round << " n=" << n;
        }
    }
}

} // namespace
} // namespace kovalin::test
