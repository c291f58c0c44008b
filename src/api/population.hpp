// The population search's arithmetic: kovalin._api functions behind
// src/kovalin/_population.py, over its state as plain arrays
// (kernels/cma.hpp). All small work: they keep the lock.
#pragma once

#include "module/ref.hpp"

namespace kovalin::api {

// cma_parameters(d, lambda) -> (weights, mu, mu_eff, c_sigma, d_sigma, c_c,
// c_1, c_mu, chi_n, eigen_interval); cma_default_lambda(d) -> 4 + floor(3 ln d).
PyObject* cma_parameters(PyObject* module, PyObject* args);
PyObject* cma_default_lambda(PyObject* module, PyObject* d);

// cma_sample(mean, sigma, B, D, generator, lambda) -> (z, x, generator):
// a generation of lambda candidates drawn with NumPy's PCG64 at the state
// `generator` (a uint64 array: state high, state low, inc high, inc low),
// and the generator's state after the draws.
PyObject* cma_sample(PyObject* module, PyObject* args);

// cma_update(mean, sigma, C, B, D, p_sigma, p_c, z, order, generation,
// decompose) -> (mean, sigma, C, B, D, p_sigma, p_c), new arrays: the
// update from the generation z ranked by `order` (a uint64 permutation,
// best first), and B and D from the new C when `decompose`.
PyObject* cma_update(PyObject* module, PyObject* args);

} // namespace kovalin::api
