// Waiting on a 32-bit word with a time limit, and waking its waiters.
//
// std::atomic::wait has no time limit, and libstdc++ skips the wake-up call
// when it has seen no waiter of its own, so the two sides must not be mixed
// with these: a word waited on here is woken here.
#pragma once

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

inline void wake_all(Word& word) noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
              nullptr, nullptr, 0);
}

} // namespace kovalin::parallel
