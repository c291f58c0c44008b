#include "core/interrupt.hpp"

namespace kovalin {
namespace {

// Static TLS, like the fault flag: no thread needs memory to reach them.
[[gnu::tls_model("initial-exec")]] thread_local StopCheck installed = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool stop_seen = false;
[[gnu::tls_model("initial-exec")]] thread_local const std::atomic<bool>* followed = nullptr;

} // namespace

StopScope::StopScope(StopCheck check) noexcept : previous_(installed) {
    installed = check;
    stop_seen = false;
}

StopScope::~StopScope() {
    installed = previous_;
    stop_seen = false; // the answer was this scope's
}

FollowStop::FollowStop(const std::atomic<bool>& flag) noexcept : previous_(followed) {
    followed = &flag;
}

FollowStop::~FollowStop() {
    followed = previous_;
}

bool stop_requested() {
    if (followed != nullptr && followed->load(std::memory_order_relaxed)) return true;
    if (!stop_seen && installed != nullptr) stop_seen = installed();
    return stop_seen;
}

void stop_if_requested() {
    if (stop_requested()) throw Interrupted{};
}

} // namespace kovalin
