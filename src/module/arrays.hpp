// Borrowed read-only views of the caller's NumPy arrays of 64-bit floats.
//
// The module only ever reads arrays and never releases the interpreter lock
// during a call, so a strong reference is all a view needs to keep its array
// alive; no registry of borrows is kept.
#pragma once

#include <optional>

#include "kernels/views.hpp"
#include "module/ref.hpp"

namespace kovalin::py {

// A view together with the strong reference that keeps its array alive.
template <class View>
class ArrayArg {
  public:
    ArrayArg(Ref array, const View& view) noexcept : array_(std::move(array)), view_(view) {}
    [[nodiscard]] const View& view() const noexcept { return view_; }
    // The array's reference, for a holder of another view type.
    [[nodiscard]] Ref take_array() && noexcept { return std::move(array_); }

  private:
    Ref array_;
    View view_;
};

using VectorArg = ArrayArg<VectorView>;
using MatrixArg = ArrayArg<MatrixView>;

// The acceptance rule without raising: a view when `object` is a NumPy array
// (or subclass) of one (two) dimensions of native 64-bit floats.
[[nodiscard]] std::optional<VectorArg> test_vector(PyObject* object);
[[nodiscard]] std::optional<MatrixArg> test_matrix(PyObject* object);

// The same, raising the prefixed conversion TypeError for `parameter`.
[[nodiscard]] VectorArg extract_vector(PyObject* object, const char* parameter);
[[nodiscard]] MatrixArg extract_matrix(PyObject* object, const char* parameter);

} // namespace kovalin::py
