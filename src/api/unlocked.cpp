#include "api/unlocked.hpp"

#include <chrono>

namespace kovalin::api {
namespace {

// How long a caller without the lock goes between looks for Ctrl-C: each
// look may wait for the lock, up to the interpreter's switch interval.
constexpr auto look_period = std::chrono::milliseconds(5);

// Static TLS: no thread needs memory to reach them.
[[gnu::tls_model("initial-exec")]] thread_local PyThreadState* released = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local std::chrono::steady_clock::rep last_look = 0;

// Not noexcept: taking the lock back may end the thread, whose unwind must
// pass through here.
bool interrupt_occurred_unlocked() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (released == nullptr ||
        now - last_look < std::chrono::steady_clock::duration(look_period).count())
        return false;
    last_look = now;
    take_lock_back(released);
    const bool occurred = PyOS_InterruptOccurred() != 0;
    released = PyEval_SaveThread();
    return occurred;
}

} // namespace

PyThreadState* release_lock() noexcept {
    released = PyEval_SaveThread();
    return released;
}

void take_lock_back(PyThreadState* state) {
    py::taking_lock_back = true;
    PyEval_RestoreThread(state);
    py::taking_lock_back = false;
    released = nullptr;
}

StopCheck unlocked_stop_check(bool interruptible) noexcept {
    return interruptible ? interrupt_occurred_unlocked : nullptr;
}

} // namespace kovalin::api
