// Conversion of number arguments, with the argument prefix on TypeErrors.
#pragma once

#include <cstdint>
#include <optional>

#include "module/ref.hpp"

namespace kovalin::py {

[[nodiscard]] double extract_float(PyObject* object, const char* parameter);
[[nodiscard]] std::uint64_t extract_unsigned(PyObject* object, const char* parameter);
// An empty slot (null) or None means absent.
[[nodiscard]] std::optional<std::uint64_t> extract_optional_unsigned(PyObject* object,
                                                                     const char* parameter);

} // namespace kovalin::py
