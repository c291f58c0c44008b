// The package face's arrays: new results, and the private inputs that
// src/kovalin has checked and copied before handing them over.
#pragma once

#include <cstddef>
#include <initializer_list>

#include "module/binding.hpp"
#include "module/numpy_api.hpp"
#include "module/ref.hpp"

namespace kovalin::api {

// A new C-contiguous float64 array of `dims` (one to three), which this
// module alone holds; MemoryError as NumPy words it.
[[nodiscard]] py::Ref new_array(std::initializer_list<std::size_t> dims);

[[nodiscard]] double* data_of(const py::Ref& array) noexcept;

// The memory of a private C-contiguous array of `type` and `ndim` (1 to 3)
// dimensions, its dimensions padded in front with ones up to three.
struct Block {
    const void* data;
    std::size_t dims[3];
    [[nodiscard]] const double* values() const noexcept { return static_cast<const double*>(data); }
};

// TypeError naming `name` unless `object` is such an array.
[[nodiscard]] Block private_block(PyObject* object, int ndim, const char* name,
                                  int type = NPY_DOUBLE);

// Parameter `i` of `bound` as `if value:` takes it.
[[nodiscard]] bool truth(const py::BoundArguments& bound, std::size_t i);

} // namespace kovalin::api
