// Read-only views of borrowed arrays of 64-bit floats, addressed through byte
// strides exactly as NumPy reports them (any sign, zero, not a multiple of 8).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <ranges>

#include "core/call_error.hpp"

namespace kovalin {

// Loads a float64 from any address. NumPy arrays need not be aligned
// (np.zeros(33, np.uint8)[1:].view(np.float64), fields of packed structured
// arrays), so borrowed memory is never read through a double*; memcpy
// compiles to the same plain load on x86-64.
[[nodiscard]] inline double load_double(const std::byte* at) noexcept {
    double x;
    std::memcpy(&x, at, sizeof x);
    return x;
}

// A run of consecutive float64 values of borrowed memory, at any alignment.
class DoubleRun {
  public:
    DoubleRun(const std::byte* data, std::size_t size) noexcept : data_(data), size_(size) {}
    // Owned values (tests, working copies).
    template <std::ranges::contiguous_range R>
        requires std::same_as<std::ranges::range_value_t<R>, double>
    DoubleRun(const R& values) noexcept
        : data_(reinterpret_cast<const std::byte*>(std::ranges::data(values))),
          size_(std::ranges::size(values)) {}

    [[nodiscard]] double operator[](std::size_t i) const noexcept {
        return load_double(data_ + i * sizeof(double));
    }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const std::byte* bytes() const noexcept { return data_; }

  private:
    const std::byte* data_;
    std::size_t size_;
};

struct VectorView {
    const std::byte* data = nullptr; // element 0
    std::ptrdiff_t length = 0;
    std::ptrdiff_t stride = 0; // bytes
    bool contiguous = false;   // NumPy's C- or F-contiguous flag

    [[nodiscard]] double operator[](std::ptrdiff_t i) const noexcept {
        return load_double(data + i * stride);
    }

    // Same memory, shape and layout.
    [[nodiscard]] bool operator==(const VectorView&) const = default;

    // The elements as one run, or the contiguity CallError.
    [[nodiscard]] Outcome<DoubleRun> contiguous_slice() const {
        if (!contiguous || data == nullptr) return not_contiguous;
        return DoubleRun(data, static_cast<std::size_t>(length));
    }
};

struct MatrixView {
    const std::byte* data = nullptr; // element (0, 0)
    std::ptrdiff_t rows = 0;
    std::ptrdiff_t cols = 0;
    std::ptrdiff_t row_stride = 0; // bytes
    std::ptrdiff_t col_stride = 0; // bytes

    [[nodiscard]] bool operator==(const MatrixView&) const = default;

    [[nodiscard]] double operator()(std::ptrdiff_t i, std::ptrdiff_t j) const noexcept {
        return load_double(data + i * row_stride + j * col_stride);
    }
};

} // namespace kovalin
