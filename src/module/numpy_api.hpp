// NumPy's C-API table, read once per process from the "_ARRAY_API" capsule of
// the core module that matches the NumPy found at run time (1.x or 2.x).
#pragma once

#include "module/ref.hpp"

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL kovalin_ARRAY_API
#ifndef KOVALIN_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace kovalin::py {

// Makes the table available, obtaining it on first need; raises the internal
// failure "Failed to access NumPy array API capsule..." when it cannot.
void require_numpy_api();

// The descriptor of native-order 64-bit floats (borrowed, kept for the process).
[[nodiscard]] PyArray_Descr* float64_descr();

} // namespace kovalin::py
