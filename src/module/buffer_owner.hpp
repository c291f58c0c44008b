// BufferOwner: the Python object that keeps a module-allocated buffer alive
// behind a result array, and frees it when the array and its views are gone.
#pragma once

#include "kernels/buffer.hpp"
#include "module/ref.hpp"

namespace kovalin::py {

// A new owner holding `buffer`, which it takes over once the owner exists.
[[nodiscard]] Ref own_buffer(OutputBuffer& buffer);

// The owners' type, created on first need and kept for the process.
PyTypeObject* buffer_owner_type();

} // namespace kovalin::py
