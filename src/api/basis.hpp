// The search's random bases: kovalin._api.orthonormal_rows, behind the
// directions of kovalin.minimize (src/kovalin/_search.py), built natively so
// that their bits do not depend on the BLAS that NumPy's QR would call.
#pragma once

#include "module/binding.hpp"
#include "module/failure.hpp"
#include "module/ref.hpp"

namespace kovalin::api {

// orthonormal_rows(rows) -> a new (m, d) float64 array: the rows of the
// private C-contiguous (m, d) float64 `rows`, m <= d, orthonormalised in
// order (kernels/orthonormal.hpp); ValueError when they are dependent.
[[nodiscard]] Outcome<py::Ref> orthonormal_rows(const py::BoundArguments& bound);

} // namespace kovalin::api
