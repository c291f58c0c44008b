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

} // namespace

std::atomic<bool> block_partition_on{processor_has_blocks()};

bool set_block_partition(bool on) noexcept {
    block_partition_on.store(on && processor_has_blocks(), std::memory_order_relaxed);
    return block_partition();
}

} // namespace kovalin::arrange
