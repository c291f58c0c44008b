// The caller's NumPy arrays of 64-bit floats as arguments, and the read-only
// views that the kernels read.
//
// The module only ever reads arrays and never releases the interpreter lock
// during a call, so a strong reference is all an argument needs to keep its
// array alive; no registry of borrows is kept. The reference keeps the array
// object, not its buffer: Python code that a later conversion runs
// (`__float__`, `__index__`) can replace the buffer (`resize`,
// `__setstate__`), or change the dtype or the number of dimensions. So the
// data address, shape and strides are read only by view(), once every
// argument has been converted, and the acceptance rule is applied again then.
#pragma once

#include <optional>

#include "kernels/views.hpp"
#include "module/binding.hpp"
#include "module/ref.hpp"

namespace kovalin::py {

// The acceptance rule without raising: a view when `object` is a NumPy array
// (or subclass) of one (two) dimensions of native 64-bit floats.
[[nodiscard]] std::optional<VectorView> test_vector(PyObject* object);
[[nodiscard]] std::optional<MatrixView> test_matrix(PyObject* object);

// Raises the RuntimeError for an argument whose array Python code changed
// between two takes of its view.
[[noreturn]] void array_changed(const char* parameter);

// An argument that passed the acceptance rule when it was converted.
template <class View>
class ArrayArg {
  public:
    // Applies the rule, raising the prefixed conversion TypeError for
    // parameter `i` of `bound`.
    ArrayArg(const BoundArguments& bound, std::size_t i);

    // The view as the array is now; raises the same TypeError when it no
    // longer passes. Take it when no Python code can run before the kernel
    // has finished reading. Taken again (after a signal handler ran), it
    // raises RuntimeError when the memory, shape or strides have changed.
    [[nodiscard]] View view();

  private:
    Ref array_;
    const char* parameter_;
    std::optional<View> taken_;
};

using VectorArg = ArrayArg<VectorView>;
using MatrixArg = ArrayArg<MatrixView>;

} // namespace kovalin::py
