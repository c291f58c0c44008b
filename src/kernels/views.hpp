// Read-only views of borrowed arrays of 64-bit floats, addressed through byte
// strides exactly as NumPy reports them (any sign, zero, not a multiple of 8).
#pragma once

#include <cstddef>
#include <cstring>
#include <span>

#include "core/call_error.hpp"

namespace kovalin {

struct VectorView {
    const std::byte* data = nullptr; // element 0
    std::ptrdiff_t length = 0;
    std::ptrdiff_t stride = 0; // bytes
    bool contiguous = false;   // NumPy's C- or F-contiguous flag

    [[nodiscard]] double operator[](std::ptrdiff_t i) const noexcept {
        double x;
        std::memcpy(&x, data + i * stride, sizeof x);
        return x;
    }

    // The elements as one run, or the contiguity CallError.
    [[nodiscard]] Outcome<std::span<const double>> contiguous_slice() const {
        if (!contiguous || data == nullptr) return not_contiguous;
        return std::span<const double>(reinterpret_cast<const double*>(data),
                                       static_cast<std::size_t>(length));
    }
};

struct MatrixView {
    const std::byte* data = nullptr; // element (0, 0)
    std::ptrdiff_t rows = 0;
    std::ptrdiff_t cols = 0;
    std::ptrdiff_t row_stride = 0; // bytes
    std::ptrdiff_t col_stride = 0; // bytes

    [[nodiscard]] double operator()(std::ptrdiff_t i, std::ptrdiff_t j) const noexcept {
        double x;
        std::memcpy(&x, data + i * row_stride + j * col_stride, sizeof x);
        return x;
    }
};

} // namespace kovalin
