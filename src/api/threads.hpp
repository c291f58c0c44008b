// The thread settings of the process-wide pool, as kovalin._api functions.
#pragma once

#include "module/binding.hpp"
#include "module/failure.hpp"
#include "module/ref.hpp"

namespace kovalin::api {

// get_num_threads(): the workers a call may use now (the pool's real size
// under the cap; before the pool exists, the size it will have).
[[nodiscard]] Outcome<py::Ref> get_num_threads(const py::BoundArguments& bound);

// set_num_threads(n): caps the workers of every call in the process (n >= 1)
// and grows the pool up to the CPUs the process may run on; returns the
// workers a call may use now, and warns when they are fewer than n.
[[nodiscard]] Outcome<py::Ref> set_num_threads(const py::BoundArguments& bound);

// pool_size(): the pool's real size, or the size it will have.
[[nodiscard]] Outcome<py::Ref> pool_size(const py::BoundArguments& bound);

// selection_path(): the vector path the selection's partition runs,
// "scalar", "avx2" or "avx512" (the best the processor has, or KOVALIN_ISA).
[[nodiscard]] Outcome<py::Ref> selection_path(const py::BoundArguments& bound);

} // namespace kovalin::api
