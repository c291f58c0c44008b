// Kernel values turned into the Python objects the functions return.
#pragma once

#include <cstddef>

#include "kernels/buffer.hpp"
#include "kernels/float_array.hpp"
#include "module/ref.hpp"

namespace kovalin::py {

[[nodiscard]] Ref float_result(double value);

// (value, [items...]): a tuple of a float and a list of floats. Consumes `items`.
[[nodiscard]] Ref pair_result(double value, FloatArray items);

// A new writeable 2-D float64 array laid over `buffer` without a copy, with
// a BufferOwner as its base. Consumes `buffer`.
[[nodiscard]] Ref matrix_result(OutputBuffer buffer, std::size_t rows, std::size_t columns);

} // namespace kovalin::py
