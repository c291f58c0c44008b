// Computing without the interpreter lock, and Ctrl-C while it is released.
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include "core/interrupt.hpp"
#include "module/failure.hpp"
#include "module/ref.hpp"

namespace kovalin::api {

// Releases the interpreter lock; the state to take it back with.
[[nodiscard]] PyThreadState* release_lock() noexcept;

// Takes the lock back. CPython may end the thread instead (during
// finalization): `taking_lock_back` then stays set for the unwind.
void take_lock_back(PyThreadState* state);

// Runs `compute` without the interpreter lock and takes the lock back on the
// normal path only: a failure leaves `compute` as a value and is thrown again
// once the lock is held, so that it reaches the boundary as usual. A thread
// that CPython ends while it waits for the lock unwinds without taking it.
template <class Compute>
[[nodiscard]] auto without_lock(Compute&& compute) -> decltype(compute()) {
    PyThreadState* const state = release_lock();
    std::optional<decltype(compute())> result;
    std::exception_ptr failure;
    // A thread that CPython ends inside (see on_failure) unwinds through here
    // without a lock to take back.
    py::on_failure([&] { result.emplace(compute()); },
                   [&] { failure = std::current_exception(); }); // carried, not handled
    take_lock_back(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// The stop check of a thread inside without_lock: at most every few
// milliseconds it takes the lock back for as long as PyOS_InterruptOccurred
// takes. Only the main thread ever hears of SIGINT, so other threads need
// no check at all (`interruptible` false).
[[nodiscard]] StopCheck unlocked_stop_check(bool interruptible) noexcept;

} // namespace kovalin::api
