// The selection and the sort leave every value exactly where the reference
// arrangement does.
#include <gtest/gtest.h>

#include <set>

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

} // namespace
} // namespace kovalin::test
