// Computing without the interpreter lock, and Ctrl-C while it is released.
#pragma once

#include "core/interrupt.hpp"
#include "module/ref.hpp"

namespace kovalin::api {

// Releases the interpreter lock while it lives and takes it back on every
// path out, before a failure reaches the boundary.
class LockReleased {
  public:
    LockReleased() noexcept;
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;
    ~LockReleased();
};

// The stop check of a thread that has released the lock (LockReleased): at
// most every few milliseconds it takes the lock back for as long as
// PyOS_InterruptOccurred takes. Only the main thread ever hears of SIGINT,
// so other threads need no check at all (`interruptible` false).
[[nodiscard]] StopCheck unlocked_stop_check(bool interruptible) noexcept;

} // namespace kovalin::api
