// The module object: creation, function table and the one-interpreter rule.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/arrange.hpp"
#include "module/failure.hpp"
#include "module/free_threading.hpp"
#include "module/functions.hpp"

namespace kovalin::py {
namespace {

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
    // A path asked for and not taken would make a test or a benchmark
    // measure another path than it says.
    if (const char* const refused = arrange::isa_request_error())
        throw_python(PyExc_ImportError, refused);
    Ref module = checked(PyModule_Create2(&module_def, PYTHON_ABI_VERSION));
    static std::vector<PyMethodDef>& defs = method_defs_of(entry_points());
    for (PyMethodDef& def : defs)
        if (def.ml_name != nullptr) add_function(module.get(), &def);
    // The class exists from the import on, so that the module native_runtime
    // can hand it out (to pickle, to `except`) before any fault.
    if (native_fault_class() == nullptr) throw_fetched();
    if constexpr (free_threaded) declare_free_threaded(module.get());
    cached_module = Py_NewRef(module.get());
    return module;
}

} // namespace
} // namespace kovalin::py

// PyInit__kovalin of the extension module hands over to this.
extern "C" [[gnu::visibility("default")]] PyObject* kovalin_create_module(void) {
    return kovalin::py::guarded_call(kovalin::py::initialise);
}
