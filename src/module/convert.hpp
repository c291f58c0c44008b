// Conversion of number arguments, with the argument prefix on TypeErrors.
#pragma once

#include <cstdint>
#include <optional>

#include "module/binding.hpp"

namespace kovalin::py {

// Parameter `i` of `bound` as a 64-bit float.
[[nodiscard]] double extract_float(const BoundArguments& bound, std::size_t i);
// Parameter `i` as an unsigned 64-bit integer.
[[nodiscard]] std::uint64_t extract_unsigned(const BoundArguments& bound, std::size_t i);
// The same, where an empty slot or None means absent.
[[nodiscard]] std::optional<std::uint64_t> extract_optional_unsigned(const BoundArguments& bound,
                                                                     std::size_t i);

} // namespace kovalin::py
