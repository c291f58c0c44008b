#include "core/interrupt.hpp"

#include <atomic>

namespace kovalin {
namespace {

std::atomic<StopCheck> installed{nullptr};

} // namespace

void set_stop_check(StopCheck check) noexcept {
    installed.store(check, std::memory_order_release);
}

bool stop_requested() noexcept {
    const StopCheck check = installed.load(std::memory_order_acquire);
    return check != nullptr && check();
}

void stop_if_requested() {
    if (stop_requested()) throw Interrupted{};
}

} // namespace kovalin
