/*
 * Reads the worker cap from the Python package's module; whatever keeps it from being read counts
 * as no cap.
 */
#include "module/thread_limit.hpp"

#include "module/ref.hpp"

namespace kovalin::py {

std::size_t requested_worker_limit() noexcept {
    static PyObject* const module_name = PyUnicode_InternFromString("kovalin._threads");
    static PyObject* const attribute = PyUnicode_InternFromString("limit");
    if (module_name == nullptr || attribute == nullptr) {
        PyErr_Clear();
        return 0;
    }
    // Looks only among modules already imported, and never triggers an import.
    const Ref module = Ref::steal(PyImport_GetModule(module_name));
    if (!module) {
        PyErr_Clear();
        return 0;
    }
    // Straight from the module's dictionary: no __getattr__ of anyone's runs.
    PyObject* const dict = PyModule_GetDict(module.get());
    const Ref value = Ref::borrow(PyDict_GetItemWithError(dict, attribute));
    // The exact check also turns away bool and other subclasses of int.
    if (!value || !PyLong_CheckExact(value.get())) {
        PyErr_Clear();
        return 0;
    }
    const Py_ssize_t limit = PyLong_AsSsize_t(value.get());
    // An int too large for Py_ssize_t comes back as -1 with OverflowError set, so it too means no
    // cap.
    if (limit <= 0) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::size_t>(limit);
}

} // namespace kovalin::py
