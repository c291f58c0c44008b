// Binding a call's positional and keyword arguments to parameter slots.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "module/ref.hpp"

namespace kovalin::py {

struct FunctionSpec {
    const char* name;
    std::span<const char* const> parameters;
    std::size_t required; // leading parameters that must be given
};

inline constexpr std::size_t max_parameters = 6;

// One borrowed object (or null for an empty optional slot) per parameter.
using Slots = std::array<PyObject*, max_parameters>;

// Raises the interpreter-style TypeErrors for a call that does not fit `spec`.
[[nodiscard]] Slots bind_arguments(const FunctionSpec& spec, PyObject* args, PyObject* kwargs);

} // namespace kovalin::py
