// BufferOwner: the Python object that keeps a module-allocated buffer alive
// behind a result array, and frees it when the array and its views are gone.
#pragma once

#include "kernels/buffer.hpp"
#include "module/ref.hpp"

namespace kovalin::py {

// A new owner holding `buffer`, which it takes over once the owner exists.
[[nodiscard]] Ref own_buffer(OutputBuffer& buffer);

} // namespace kovalin::py
