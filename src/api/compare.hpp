// The package's comparisons and CVaRs: kovalin._api functions behind
// kovalin.compare and kovalin.cvar, which check and copy the arguments
// (src/kovalin/_compare.py) and hand them over as private, C-contiguous
// float64 arrays. Both compute without the interpreter lock (cvar keeps it
// for small work).
#pragma once

#include "module/ref.hpp"

namespace kovalin::api {

// compare(candidates, incumbent, alpha, eta, n_resamples, seed, distribution,
// interruptible) -> (lci, differences or None, candidate_cvar, incumbent_cvar):
// candidates (m, n), incumbent (n,); lci and candidate_cvar of shape (m,),
// the ascending differences of shape (m, n_resamples).
PyObject* compare(PyObject* module, PyObject* args);

// cvar_rows(samples, alpha, interruptible, release) -> the tail mean of each
// row of the 2-D samples, or None when a value is NaN; `release`: compute
// without the lock (then `samples` must be a private copy).
PyObject* cvar_rows(PyObject* module, PyObject* args);

} // namespace kovalin::api
