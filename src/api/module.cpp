// The module kovalin._api: the package's own native face, beside _kovalin,
// sharing its pool, cap and fault state (both live in this library).
#include "api/basis.hpp"
#include "api/compare.hpp"
#include "api/population.hpp"
#include "api/threads.hpp"
#include "module/failure.hpp"
#include "module/free_threading.hpp"

namespace kovalin::api {
namespace {

PyMethodDef methods[] = {
    {"get_num_threads", get_num_threads, METH_NOARGS,
     "get_num_threads()\n--\n\nThe worker threads a call may use now."},
    {"set_num_threads", set_num_threads, METH_O,
     "set_num_threads(n, /)\n--\n\nCaps the worker threads of every call in the process at n, "
     "growing "
     "the pool up to the CPUs the process may run on; returns the threads a call may use now "
     "and warns (RuntimeWarning) when they are fewer than n."},
    {"compare", compare, METH_VARARGS,
     "compare(candidates, incumbents, alpha, eta, n_resamples, seeds, distribution, interruptible, "
     "/)\n--\n\nThe comparisons behind kovalin.compare, on checked private copies."},
    {"cvar_rows", cvar_rows, METH_VARARGS,
     "cvar_rows(samples, alpha, interruptible, release, /)\n--\n\nThe CVaR of each row behind "
     "kovalin.cvar, "
     "on a checked private copy; None when a value is NaN."},
    {"orthonormal_rows", orthonormal_rows, METH_O,
     "orthonormal_rows(rows, /)\n--\n\nThe rows of a private (m, d) float64 array, m <= d, "
     "orthonormalised in order by modified Gram-Schmidt, twice, in a fixed order."},
    {"cma_parameters", cma_parameters, METH_VARARGS,
     "cma_parameters(d, lambda, /)\n--\n\nCMA-ES's default parameters for d and lambda: "
     "(weights, mu, mu_eff, c_sigma, d_sigma, c_c, c_1, c_mu, chi_n, eigen_interval)."},
    {"cma_default_lambda", cma_default_lambda, METH_O,
     "cma_default_lambda(d, /)\n--\n\nCMA-ES's default population, 4 + floor(3 ln d)."},
    {"cma_sample", cma_sample, METH_VARARGS,
     "cma_sample(mean, sigma, B, D, generator, lambda, /)\n--\n\nA generation: (z, x, "
     "generator), drawn with a PCG64 state given as four uint64 words."},
    {"cma_update", cma_update, METH_VARARGS,
     "cma_update(mean, sigma, C, B, D, p_sigma, p_c, z, order, generation, decompose, /)\n--\n\n"
     "The state after a ranked generation, as new arrays."},
    {"selection_path", selection_path, METH_NOARGS,
     "selection_path()\n--\n\nThe vector path of the selection's partition: scalar, avx2 or "
     "avx512."},
    {"pool_size", pool_size, METH_NOARGS,
     "pool_size()\n--\n\nThe worker pool's real size, or the size it will have."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kovalin._api",
    "kovalin's native face: comparisons, CVaRs, the search's bases and thread settings.",
    0,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

[[nodiscard]] Outcome<py::Ref> initialise() {
    // _kovalin holds the one-interpreter rule and creates NativeFault.
    if (!py::Ref::steal(PyImport_ImportModule("_kovalin"))) py::throw_fetched();
    py::Ref module = py::Ref::steal(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
    if (!module) py::throw_fetched();
    if constexpr (py::free_threaded) py::declare_free_threaded(module.get());
    return module;
}

} // namespace
} // namespace kovalin::api

// PyInit__api of the extension module hands over to this.
extern "C" [[gnu::visibility("default")]] PyObject* kovalin_create_api_module(void) {
    return kovalin::py::guarded_call(kovalin::api::initialise);
}
