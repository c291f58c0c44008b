// Kernel-owned memory: the size limit shared by every buffer, and the one
// way a refused allocation is reported ("Unable to allocate <size> for <what>",
// thrown as OutOfMemory, which the boundary raises as MemoryError).
#pragma once

#include <cstdint>
#include <string>

#include "core/fault.hpp"
#include "kernels/float_array.hpp"
#include "kernels/u128.hpp"

namespace kovalin {

// The most float64 values one buffer may hold: 8 bytes each stays below
// 2^63 - 8, so every byte count is a signed size.
inline constexpr std::uint64_t most_floats = std::uint64_t{1} << 60;

// "1234 bytes": the exact count.
[[nodiscard]] std::string exact_size(u128 bytes);

// "7.45 GiB": the size as NumPy writes it in its own allocation errors.
[[nodiscard]] std::string numpy_size(u128 bytes);

// The digits of `value`.
[[nodiscard]] std::string decimal(u128 value);

// Throws OutOfMemory "Unable to allocate <size> for <what>".
[[noreturn]] void allocation_failed(const std::string& size, const std::string& what);

// Uninitialised room for `n` values, or allocation_failed(exact size,
// what()); `what` is called only then.
template <class What>
[[nodiscard]] FloatArray allocate_floats(std::size_t n, What&& what) {
    auto array = FloatArray::allocate(n);
    if (!array.ok()) allocation_failed(exact_size(u128{n} * sizeof(double)), what());
    return array;
}

} // namespace kovalin
