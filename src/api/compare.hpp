// The package's comparisons and CVaRs: kovalin._api functions behind
// kovalin.compare and kovalin.cvar, which check and copy the arguments
// (src/kovalin/_compare.py) and hand them over as private, C-contiguous
// float64 arrays. Both compute without the interpreter lock (cvar keeps it
// for small work).
#pragma once

#include "module/ref.hpp"

namespace kovalin::api {

// compare(candidates, incumbents, alpha, eta, n_resamples, seeds, distribution,
// interruptible) -> (lci, uci, standard_error, differences or None,
// candidate_cvar, incumbent_cvar): G groups of candidates (G, m, n) against
// incumbents (G, n), group g bootstrapped with seeds[g] (a uint64 array of
// G); every result of shape (G, m), incumbent_cvar (G,), the differences
// (G, m, n_resamples), each row ascending.
PyObject* compare(PyObject* module, PyObject* args);

// cvar_rows(samples, alpha, interruptible, release) -> the tail mean of each
// row of the 2-D samples, or None when a value is NaN; `release`: compute
// without the lock (then `samples` must be a private copy).
PyObject* cvar_rows(PyObject* module, PyObject* args);

} // namespace kovalin::api
