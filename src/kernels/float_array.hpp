// A heap array of 64-bit floats whose allocation may fail without an
// exception (kernels/allocation.hpp reports a refusal).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>

namespace kovalin {

class FloatArray {
  public:
    FloatArray() noexcept = default;

    // Uninitialised room for n values; check ok() (an empty array always is).
    [[nodiscard]] static FloatArray allocate(std::size_t n) noexcept {
        FloatArray array;
        if (n == 0) return array;
        array.data_.reset(static_cast<double*>(std::malloc(n * sizeof(double))));
        array.size_ = n;
        return array;
    }

    [[nodiscard]] bool ok() const noexcept { return data_ != nullptr || size_ == 0; }
    [[nodiscard]] double* data() const noexcept { return data_.get(); }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::span<double> span() const noexcept { return {data_.get(), size_}; }

  private:
    struct Free {
        void operator()(double* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<double, Free> data_;
    std::size_t size_ = 0;
};

} // namespace kovalin
