// A zero-filled buffer of 64-bit floats owned by the module until it is
// handed to a result array.
#pragma once

#include <cstddef>
#include <utility>

namespace kovalin {

class OutputBuffer {
  public:
    // Zero-filled room for `length` values; null data (and no throw) when the
    // allocator refuses. An empty buffer points at static storage, so that
    // arrays over it always have a data address. Buffers of 32 MiB and more
    // are mapped on 2 MiB boundaries and offered transparent huge pages,
    // where the kernel has them: filling fresh 4 KiB pages is otherwise bound
    // by page faults (one per 512 values), not by memory bandwidth.
    [[nodiscard]] static OutputBuffer zeroed(std::size_t length) noexcept;

    // How many values a writer should fill as one part of a buffer of
    // `length` values, so that parts that start on multiples of it never
    // share a page: a huge page's worth for mapped buffers, where several
    // workers faulting the same huge page in at once cost each other more
    // than the split gains (half as large was 1.4x slower).
    [[nodiscard]] static std::size_t part_values(std::size_t length) noexcept;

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
    static void release_memory(double* data, std::size_t length, std::size_t capacity) noexcept;

  private:
    OutputBuffer(double* data, std::size_t length, std::size_t capacity) noexcept
        : data_(data), length_(length), capacity_(capacity) {}

    double* data_;
    std::size_t length_;
    std::size_t capacity_;
};

} // namespace kovalin
