// Waiting on a 32-bit word with a time limit, and waking its waiters.
//
// std::atomic::wait has no time limit, and libstdc++ skips the wake-up call
// when it has seen no waiter of its own, so the two sides must not be mixed
// with these: a word waited on here is woken here.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kovalin::parallel {

using Word = std::atomic<std::uint32_t>;
static_assert(sizeof(Word) == sizeof(std::uint32_t), "a futex is a plain 32-bit word");

// Sleeps while `word` holds `expected`, at most `limit` (spurious returns allowed).
inline void wait_for(Word& word, std::uint32_t expected, std::chrono::nanoseconds limit) noexcept {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec timeout{static_cast<std::time_t>(seconds.count()),
                           static_cast<long>((limit - seconds).count())};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
              &timeout, nullptr, 0);
}

// Sleeps while `word` holds `expected` (spurious returns allowed).
inline void wait(Word& word, std::uint32_t expected) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
              nullptr, nullptr, 0);
}

// Wakes at most `count` of the threads sleeping on `word`, in one call.
inline void wake(Word& word, std::uint32_t count) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE,
              static_cast<int>(std::min<std::uint32_t>(count, INT_MAX)), nullptr, nullptr, 0);
}

inline void wake_all(Word& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
}

// A word that threads sleep on, with a count of its sleepers, so that
// notifying costs a system call only when someone does sleep: back-to-back
// small jobs find their workers and their caller still watching. Change the
// word with sequentially consistent operations before notify(): a sleeper
// counts itself before it looks at the word, so one of the two sees the other.
class Doorbell {
  public:
    [[nodiscard]] Word& word() noexcept { return word_; }

    // Bumps the word and wakes every sleeper.
    void ring() noexcept {
        word_.fetch_add(1, std::memory_order_seq_cst);
        notify();
    }

    // Wakes at most `count` sleepers, if there are any.
    void notify(std::uint32_t count = INT_MAX) noexcept {
        if (sleepers_.load(std::memory_order_seq_cst) != 0) wake(word_, count);
    }

    // Sleeps while the word holds `seen`, at most `limit` (spurious returns allowed).
    void sleep(std::uint32_t seen,
               std::chrono::nanoseconds limit = std::chrono::nanoseconds::max()) noexcept {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        if (word_.load(std::memory_order_seq_cst) == seen) {
            if (limit == std::chrono::nanoseconds::max())
                wait(word_, seen);
            else
                wait_for(word_, seen, limit);
        }
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
    }

  private:
    Word word_{0};
    std::atomic<std::uint32_t> sleepers_{0};
};

} // namespace kovalin::parallel
