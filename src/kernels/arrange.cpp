// Whether the partition runs its block step: decided once per process.
#include "kernels/arrange.hpp"

#include <atomic>

namespace kovalin::arrange {
namespace {

[[nodiscard]] bool processor_has_blocks() noexcept {
#if defined(__x86_64__)
    // libgcc's check includes the operating system's support for the state.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
    return false;
#endif
}

std::atomic<bool> enabled{processor_has_blocks()};

} // namespace

bool block_partition() noexcept {
    return enabled.load(std::memory_order_relaxed);
}

bool set_block_partition(bool on) noexcept {
    enabled.store(on && processor_has_blocks(), std::memory_order_relaxed);
    return block_partition();
}

} // namespace kovalin::arrange
