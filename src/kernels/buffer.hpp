// A zero-filled buffer of 64-bit floats owned by the module until it is
// handed to a result array.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <utility>

namespace kovalin {

class OutputBuffer {
  public:
    // Zero-filled room for `length` values; null data (and no throw) when the
    // allocator refuses. An empty buffer points at static storage, so that
    // arrays over it always have a data address.
    [[nodiscard]] static OutputBuffer zeroed(std::size_t length) noexcept {
        if (length == 0) return OutputBuffer(empty_storage(), 0, 0);
        auto* data = static_cast<double*>(std::calloc(length, sizeof(double)));
        return OutputBuffer(data, data ? length : 0, data ? length : 0);
    }

    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    OutputBuffer(OutputBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ~OutputBuffer() { release_memory(data_, length_, capacity_); }

    [[nodiscard]] double* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t length() const noexcept { return length_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    // Gives up ownership; the memory must then go to release_memory().
    void disown() noexcept {
        data_ = nullptr;
        length_ = capacity_ = 0;
    }

    // Frees what zeroed() allocated (nothing when the capacity is 0).
    static void release_memory(double* data, std::size_t, std::size_t capacity) noexcept {
        if (capacity != 0) std::free(data);
    }

  private:
    OutputBuffer(double* data, std::size_t length, std::size_t capacity) noexcept
        : data_(data), length_(length), capacity_(capacity) {}

    static double* empty_storage() noexcept {
        alignas(8) static double storage = 0.0;
        return &storage;
    }

    double* data_;
    std::size_t length_;
    std::size_t capacity_;
};

} // namespace kovalin
