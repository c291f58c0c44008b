// The population search's arithmetic: kovalin._api functions behind
// src/kovalin/_population.py, over its state as plain arrays
// (kernels/cma.hpp). All small work: they keep the lock.
#pragma once

#include "module/binding.hpp"
#include "module/failure.hpp"
#include "module/ref.hpp"

namespace kovalin::api {

// cma_parameters(d, lambda) -> (weights, mu, mu_eff, c_sigma, d_sigma, c_c,
// c_1, c_mu, chi_n, eigen_interval); cma_default_lambda(d) -> 4 + floor(3 ln d).
[[nodiscard]] Outcome<py::Ref> cma_parameters(const py::BoundArguments& bound);
[[nodiscard]] Outcome<py::Ref> cma_default_lambda(const py::BoundArguments& bound);

// cma_sample(mean, sigma, B, D, generator, lambda) -> (z, x, generator):
// a generation of lambda candidates drawn with NumPy's PCG64 at the state
// `generator` (a uint64 array: state high, state low, inc high, inc low),
// and the generator's state after the draws.
[[nodiscard]] Outcome<py::Ref> cma_sample(const py::BoundArguments& bound);

// cma_update(mean, sigma, C, B, D, p_sigma, p_c, z, order, generation,
// decompose) -> (mean, sigma, C, B, D, p_sigma, p_c), new arrays: the
// update from the generation z ranked by `order` (a uint64 permutation,
// best first), and B and D from the new C when `decompose`.
[[nodiscard]] Outcome<py::Ref> cma_update(const py::BoundArguments& bound);

} // namespace kovalin::api
