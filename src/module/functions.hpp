// The three module functions: entry points with the tuple-and-dictionary
// calling convention.
#pragma once

#include "module/ref.hpp"

namespace kovalin::py {

PyObject* paired_percentile_bootstrap_lci_fast(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* lower_tail_cvar_empirical_fast(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* generate_batched_points_fast(PyObject* module, PyObject* args, PyObject* kwargs);

} // namespace kovalin::py
