// The module object: creation, function table and the one-interpreter rule.
#include <atomic>
#include <cstdint>

#include "module/failure.hpp"
#include "module/functions.hpp"

namespace kovalin::py {
namespace {

constexpr const char* bootstrap_doc =
    "paired_percentile_bootstrap_lci_fast(z_c, z_cprime, alpha, eta, n_bootstrap, seed=None)\n"
    "--\n"
    "\n"
    "Computes the lower confidence limit (LCI) of the paired CVaR difference by percentile "
    "bootstrap.\n"
    "\n"
    "Each bootstrap replicate resamples indices with replacement, applies the same indices to "
    "both\n"
    "arrays, and records CVaR(z_c) - CVaR(z_cprime). Replicate `b` uses a PCG64 generator "
    "seeded\n"
    "with the base seed plus `b` (wrapping around modulo 2**64), so results are reproducible "
    "and independent of the number of threads.\n"
    "\n"
    "Args:\n"
    "    z_c (np.ndarray): 1D array of improvements for the candidate direction c.\n"
    "    z_cprime (np.ndarray): 1D array of improvements for the incumbent direction c'.\n"
    "    alpha (float): Quantile level for the CVaR computation, in (0, 1].\n"
    "    eta (float): Target percentile for the LCI (e.g., 0.05 for 95% confidence).\n"
    "    n_bootstrap (int): Number of bootstrap replicates.\n"
    "    seed (int | None): Base seed for the replicate generators. If None, the fixed seed 42 "
    "is used.\n"
    "\n"
    "Returns:\n"
    "    tuple[float, list[float]]: The LCI and the sorted bootstrap differences.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If `z_c` and `z_cprime` do not have the same length.";

constexpr const char* cvar_doc =
    "lower_tail_cvar_empirical_fast(samples, alpha)\n"
    "--\n"
    "\n"
    "Computes the empirical lower tail Conditional Value at Risk (CVaR).\n"
    "\n"
    "Args:\n"
    "    samples (np.ndarray): 1D array of samples.\n"
    "    alpha (float): Quantile level for the tail, in (0, 1].\n"
    "\n"
    "Returns:\n"
    "    float: The empirical CVaR.\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the samples array is empty.";

constexpr const char* points_doc =
    "generate_batched_points_fast(x0, directions, noise_samples, env_noise_samples)\n"
    "--\n"
    "\n"
    "Generates batched points perturbed by noise along given directions.\n"
    "\n"
    "Row `i * n_dirs + j` of the output is `x0 + noise_i * direction_j + env_noise_i`, where "
    "the\n"
    "product is elementwise when `noise_samples` is 2D.\n"
    "\n"
    "Args:\n"
    "    x0 (np.ndarray): 1D array with the base point.\n"
    "    directions (np.ndarray): 2D array of directions, one per row.\n"
    "    noise_samples (np.ndarray): 1D or 2D array of directional noise samples.\n"
    "    env_noise_samples (np.ndarray): 2D array of environmental noise samples.\n"
    "\n"
    "Returns:\n"
    "    np.ndarray: 2D array of generated points of shape (n_samples * n_dirs, d).\n"
    "\n"
    "Raises:\n"
    "    ValueError: If the dimensions of the input arrays do not match.\n"
    "    TypeError: If `noise_samples` is not a 1D or 2D NumPy array.";

// Handed to the interpreter; they live as long as the process.
PyMethodDef method_defs[] = {
    {"paired_percentile_bootstrap_lci_fast",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(paired_percentile_bootstrap_lci_fast)),
     METH_VARARGS | METH_KEYWORDS, bootstrap_doc},
    {"lower_tail_cvar_empirical_fast",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lower_tail_cvar_empirical_fast)),
     METH_VARARGS | METH_KEYWORDS, cvar_doc},
    {"generate_batched_points_fast",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(generate_batched_points_fast)),
     METH_VARARGS | METH_KEYWORDS, points_doc},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kovalin", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> first_interpreter{-1};
PyObject* cached_module = nullptr; // never released

[[nodiscard]] Ref checked(PyObject* object) {
    if (object == nullptr) throw_fetched();
    return Ref::steal(object);
}

void add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = checked(PyModule_GetNameObject(module));
    Ref function = checked(PyCMethod_New(def, module, module_name.get(), nullptr));
    Ref name = checked(PyObject_GetAttrString(function.get(), "__name__"));
    if (!PyUnicode_Check(name.get()))
        throw_python(PyExc_TypeError, "function __name__ is not a str");
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_fetched();
        PyErr_Clear();
        all = checked(PyList_New(0));
        if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_fetched();
    }
    if (PyList_Append(all.get(), name.get()) < 0) {
        PyErr_Clear();
        Fault::raise("could not append __name__ to __all__");
    }
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) throw_fetched();
}

[[nodiscard]] Outcome<Ref> initialise() {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) throw_fetched();
    std::int64_t expected = -1;
    if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id)
        throw_python(PyExc_ImportError,
                     "_kovalin does not yet support subinterpreters: it can be imported in one "
                     "interpreter per process");
    if (cached_module != nullptr) return Ref::borrow(cached_module);
    Ref module = checked(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
    for (PyMethodDef& def : method_defs)
        add_function(module.get(), &def);
    cached_module = Py_NewRef(module.get());
    return module;
}

} // namespace
} // namespace kovalin::py

PyMODINIT_FUNC PyInit__kovalin(void) {
    return kovalin::py::guarded_call(kovalin::py::initialise);
}
