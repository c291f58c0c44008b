// The package's comparisons and CVaRs: kovalin._api functions behind
// kovalin.compare and kovalin.cvar, which check and copy the arguments
// (src/kovalin/_compare.py) and hand them over as private, C-contiguous
// float64 arrays. Both compute without the interpreter lock (cvar keeps it
// for small work).
#pragma once

#include "module/binding.hpp"
#include "module/failure.hpp"
#include "module/ref.hpp"

namespace kovalin::api {

// compare(candidates, incumbents, alpha, eta, n_resamples, seeds, distribution,
// interruptible) -> (lci, uci, standard_error, differences or None,
// candidate_cvar, incumbent_cvar): G groups of candidates (G, m, n) against
// incumbents (G, n), group g bootstrapped with seeds[g] (a uint64 array of
// G); every result of shape (G, m), incumbent_cvar (G,), the differences
// (G, m, n_resamples), each row ascending.
[[nodiscard]] Outcome<py::Ref> compare(const py::BoundArguments& bound);

// cvar_rows(samples, alpha, interruptible, release) -> the tail mean of each
// row of the 2-D samples, or None when a value is NaN; `release`: compute
// without the lock (then `samples` must be a private copy).
[[nodiscard]] Outcome<py::Ref> cvar_rows(const py::BoundArguments& bound);
[[nodiscard]] Outcome<py::Ref> risk_limits(const py::BoundArguments& bound);

} // namespace kovalin::api
