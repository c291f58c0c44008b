/*
 * Exercises the worker pool: how its size is chosen, how results reach their slots, and how faults
 * and stop requests travel from a task back to the caller. Tasks run on workers while the pool is
 * free, so what they share with the test is atomic, and a caller that finds the workers busy runs
 * its job itself. The stop tests share the global `armed` flag and must clear it before they end,
 * or a later job under a stop check would be interrupted. The last tests cover the floating-point
 * rounding mode, which is per-thread state and is put back before leaving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <chrono>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/fault.hpp"
#include "core/fp_environment.hpp"
#include "core/interrupt.hpp"
#include "fault_message.hpp"
#include "parallel/pool.hpp"

namespace kovalin::test {
namespace {

TEST(Pool, SizeRule) {
    using parallel::size_from;
    struct Case {
        std::optional<std::string_view> kovalin, omp;
        std::size_t affinity, expected;
    };
    // The first setting wins over the second, and the affinity count is the fallback. Only a whole
    // positive number counts: "0" passes on to "2", while "-1", "2x" and "99999" fall back to 6.
    // "4,2" uses its first entry, and an affinity of 0 still yields one worker.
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
        // No expected value is negative, so a slot left at -1 is caught.
        std::vector<double> out(count, -1.0);
        parallel::map(std::span(out), 50, [](std::size_t b) { return 2.0 * double(b); });
        for (std::size_t b = 0; b < count; ++b)
            ASSERT_EQ(out[b], 2.0 * double(b));
    }
}

TEST(Pool, ChunksArriveWithTheirIndex) {
    std::vector<double> buffer(12 * 5);
    // 60 values in chunks of 5 make 12 chunks; chunk 3 writes 15 to 19, so a wrong index or offset
    // breaks the run of numbers.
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
    EXPECT_EQ(test::fault_message_of([&] {
                  parallel::map(std::span(out), 1 << 20, [&](std::size_t b) {
                      ++ran;
                      // Only the first item fails; its message has to come out of map on the
                      // calling thread.
                      if (b == 0) Fault::raise("replicate failed");
                      // Long enough that the other workers cannot finish
                      // everything while the failure is being reported.
                      std::this_thread::sleep_for(std::chrono::microseconds(20));
                      return 0.0;
                  });
              }),
              "replicate failed");
    // Fewer runs than slots proves that items not yet started were dropped.
    EXPECT_LT(ran.load(), out.size());
    // The pool keeps working afterwards.
    parallel::map(std::span(out), 1, [](std::size_t b) { return double(b); });
    EXPECT_EQ(out.back(), double(out.size() - 1));
}

// The host's stop check, answering yes once `armed` and counting its calls.
std::atomic<bool> armed{false};
std::atomic<int> checks{0};
// The check is handed over as a plain function, which cannot capture, so its state lives in the
// globals above.
bool stop_when_armed() noexcept {
    ++checks;
    return armed.load();
}

TEST(Pool, StopRequestSkipsWhatHasNotStartedAndThePoolGoesOn) {
    // Held in an optional so that the scope can be closed before the follow-up job at the end.
    std::optional<StopScope> stops(std::in_place, stop_when_armed);
    // A long job of short items; the host asks to stop while it runs.
    std::vector<double> out(1 << 16, -1.0);
    std::atomic<std::size_t> ran{0};
    const auto started = std::chrono::steady_clock::now();
    bool interrupted = false;
    try {
        parallel::map(std::span(out), 1 << 16, [&](std::size_t) {
            // The atomic increment gives each task its own number, so exactly one of them sees 100
            // and arms the stop.
            if (++ran == 100) armed = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            return 1.0;
        });
    } catch (const Interrupted&) {
        interrupted = true;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // The scope is closed and the flag cleared before the next map, which has to run to
    // completion.
    stops.reset();
    armed = false;
    EXPECT_TRUE(interrupted);
    EXPECT_GT(checks.load(), 0);
    // A quarter is 16384 items. The full 65536 at 200 microseconds each would be about 13 seconds
    // of sleep, shared among the workers.
    EXPECT_LT(ran.load(), out.size() / 4);
    EXPECT_LT(took, std::chrono::seconds(2)); // all of it would take seconds
    std::vector<double> again(1000);
    parallel::map(std::span(again), 1, [](std::size_t b) { return double(b); });
    EXPECT_EQ(again.back(), 999.0);
}

TEST(Pool, TasksThatLookForAStopEndInsideTheirItem) {
    // Each item alone would take seconds; it looks for a stop as it goes.
    std::vector<double> out(64, -1.0);
    const StopScope stops(stop_when_armed);
    const auto started = std::chrono::steady_clock::now();
    bool interrupted = false;
    try {
        parallel::map(std::span(out), 1 << 20, [&](std::size_t) {
            for (int step = 0; step < 10000; ++step) {
                // Arms after about 5 ms, while an item left alone would sleep for 5 seconds.
                // Skipping unstarted items is not enough to meet the limit below; the running ones
                // must leave through stop_if_requested.
                if (step == 10) armed = true;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                stop_if_requested();
            }
            return 1.0;
        });
    } catch (const Interrupted&) {
        interrupted = true;
    }
    armed = false;
    EXPECT_TRUE(interrupted);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST(Pool, CallersNeverWaitForEachOthersJobs) {
    // While one caller's job holds the workers, another's runs on its own
    // thread to the same results.
    std::atomic<bool> release{false}, inside{false};
    std::vector<double> first(8), second(1000);
    std::thread holder([&] {
        parallel::map(std::span(first), 1 << 20, [&](std::size_t b) {
            inside = true;
            // Keeps the workers occupied until the second job has finished.
            while (!release)
                std::this_thread::yield();
            return double(b);
        });
    });
    // Waits until the first job is really running; otherwise the second could get the workers and
    // prove nothing.
    while (!inside)
        std::this_thread::yield();
    // `release` is set only after this returns, so a second caller that waited for the first job
    // would hang here.
    parallel::map(std::span(second), 1 << 12, [](std::size_t b) { return double(b) * 2.0; });
    release = true;
    holder.join();
    for (std::size_t b = 0; b < second.size(); ++b)
        EXPECT_EQ(second[b], double(b) * 2.0);
    EXPECT_EQ(first.back(), 7.0);
}

TEST(Pool, TheCapIsProcessWideAndTheSizeIsReal) {
    std::vector<double> out(1);
    parallel::map(std::span(out), 1, [](std::size_t) { return 0.0; }); // the pool exists
    const std::size_t size = parallel::pool_size();
    EXPECT_GE(size, 1U);
    parallel::set_worker_cap(1);
    std::size_t seen = 0;
    // Reading from a new thread shows that the cap is not tied to the thread that set it; the join
    // comes before `seen` is read.
    std::thread([&] { seen = parallel::threads_in_use(); }).join();
    EXPECT_EQ(seen, 1U);
    // A cap above the pool's size adds no threads, and a cap of 0 lifts the limit.
    parallel::set_worker_cap(size + 100);
    EXPECT_EQ(parallel::threads_in_use(), size);
    parallel::set_worker_cap(0);
    EXPECT_EQ(parallel::threads_in_use(), size);
}

TEST(Pool, WorkersComputeInTheDefaultFloatingPointEnvironment) {
    std::vector<double> out(64);
    const double third = 1.0 / 3.0;
    {
        // Upward rounding on the calling thread reaches no worker.
        const int previous = std::fegetround();
        std::fesetround(FE_UPWARD);
        // Volatile operands force the division to happen at run time, under the current rounding
        // mode, and not while compiling.
        volatile double one = 1.0, three = 3.0;
        // 1/3 rounds down to nearest, so upward rounding gives the next double. This confirms the
        // mode took effect on the caller before the workers are tested.
        EXPECT_NE(one / three, third);
        parallel::map(std::span(out), 1 << 20, [&](std::size_t) { return one / three; });
        // Restored before the comparisons, so that a changed mode does not leak into other tests.
        std::fesetround(previous);
    }
    for (const double x : out)
        EXPECT_EQ(x, third);
}

TEST(FloatingPoint, DefaultEnvironmentIsRestoredOnTheWayOut) {
    // What double arithmetic sees: 1/3 rounded up or to nearest.
    volatile double one = 1.0, three = 3.0;
    const double nearest = one / three;
    const int previous = std::fegetround();
    std::fesetround(FE_UPWARD);
    const double upward = one / three;
    {
        // Sets the default mode for this block, and its destructor brings back upward rounding, as
        // the check after the block confirms.
        const DefaultFloatingPoint environment;
        EXPECT_EQ(one / three, nearest);
    }
    EXPECT_EQ(one / three, upward);
    EXPECT_NE(upward, nearest);
    std::fesetround(previous);
}

} // namespace
} // namespace kovalin::test
