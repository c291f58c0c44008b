#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "core/fault.hpp"
#include "parallel/pool.hpp"

namespace kovalin::test {
namespace {

TEST(Pool, SizeRule) {
    using parallel::size_from;
    struct Case {
        std::optional<std::string_view> kovalin, omp;
        std::size_t affinity, expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 6, 6}, {"3", std::nullopt, 6, 3},   {"3", "2", 6, 3},
        {std::nullopt, "2", 6, 2},          {std::nullopt, "4,2", 6, 4}, {"0", "2", 6, 2},
        {"-1", std::nullopt, 6, 6},         {"2x", std::nullopt, 6, 6},  {"", "", 6, 6},
        {"99999", std::nullopt, 6, 6},      {std::nullopt, "abc", 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(size_from(c.kovalin, c.omp, c.affinity), c.expected)
            << c.kovalin.value_or("-") << " " << c.omp.value_or("-");
}

TEST(Pool, MapFillsEverySlotInOrder) {
    for (std::size_t count : {0u, 1u, 7u, 1000u, 100000u}) {
        std::vector<double> out(count, -1.0);
        parallel::map(std::span(out), 50, [](std::size_t b) { return 2.0 * double(b); });
        for (std::size_t b = 0; b < count; ++b)
            ASSERT_EQ(out[b], 2.0 * double(b));
    }
}

TEST(Pool, ChunksArriveWithTheirIndex) {
    std::vector<double> buffer(12 * 5);
    parallel::for_each_chunk(std::span(buffer), 5, [](std::size_t i, std::span<double> chunk) {
        std::iota(chunk.begin(), chunk.end(), double(i * 5));
    });
    for (std::size_t k = 0; k < buffer.size(); ++k)
        ASSERT_EQ(buffer[k], double(k));
}

TEST(Pool, CallingThreadRunsNoTask) {
    const auto caller = std::this_thread::get_id();
    std::vector<double> out(64);
    std::atomic<bool> on_caller{false};
    parallel::map(std::span(out), 1 << 20, [&](std::size_t) {
        if (std::this_thread::get_id() == caller) on_caller = true;
        return 0.0;
    });
    EXPECT_FALSE(on_caller);
}

TEST(Pool, FailureIsCarriedBackAndLaterTasksSkipped) {
    std::vector<double> out(100000);
    std::atomic<std::size_t> ran{0};
    try {
        parallel::map(std::span(out), 1 << 20, [&](std::size_t b) {
            ++ran;
            if (b == 0) Fault::raise("replicate failed");
            return 0.0;
        });
        FAIL() << "no failure";
    } catch (const Fault& fault) {
        fault_handled();
        EXPECT_EQ(fault.message(), "replicate failed");
    }
    EXPECT_LT(ran.load(), out.size());
    // The pool keeps working afterwards.
    parallel::map(std::span(out), 1, [](std::size_t b) { return double(b); });
    EXPECT_EQ(out.back(), double(out.size() - 1));
}

} // namespace
} // namespace kovalin::test
