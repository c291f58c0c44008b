/*
 * Fetches NumPy's C-API table through ordinary Python imports and keeps it, with the float64
 * descriptor, in process-wide pointers filled on first need. A lookup step that fails ends in
 * capsule_failure, which folds the pending Python exception into the text of one Fault. The macro
 * must precede the header, or NO_IMPORT_ARRAY would leave kovalin_ARRAY_API merely declared extern
 * here.
 */
#define KOVALIN_NUMPY_API_OWNER
#include "module/numpy_api.hpp"

#include <string>

#include "core/fault.hpp"
#include "module/failure.hpp"
#include "module/free_threading.hpp"
#include "module/text.hpp"

namespace kovalin::py {
namespace {

PyArray_Descr* double_descr = nullptr; // kept for the process

[[noreturn]] void capsule_failure() {
    std::string detail = "no exception was set";
    // Taking the exception also clears the error indicator, so display() can run Python code with
    // none pending.
    if (PyObject* raw = PyErr_GetRaisedException()) {
        Ref pending = Ref::steal(raw);
        detail = type_qualname(pending.get()) + ": " + display(pending.get());
    }
    Fault::raise("Failed to access NumPy array API capsule: " + detail);
}

[[nodiscard]] Ref attribute(PyObject* object, const char* name) {
    Ref value = Ref::steal(PyObject_GetAttrString(object, name));
    if (!value) capsule_failure();
    return value;
}

[[nodiscard]] Ref import(const char* name) {
    Ref module = Ref::steal(PyImport_ImportModule(name));
    if (!module) capsule_failure();
    return module;
}

[[nodiscard]] void** load_table() {
    Ref numpy = import("numpy");
    Ref version = attribute(numpy.get(), "__version__");
    Ref lib = import("numpy.lib");
    Ref numpy_version = attribute(lib.get(), "NumpyVersion");
    Ref parsed =
        Ref::steal(PyObject_CallFunctionObjArgs(numpy_version.get(), version.get(), nullptr));
    if (!parsed) capsule_failure();
    const long major = PyLong_AsLong(attribute(parsed.get(), "major").get());
    // -1 is also a valid integer, so only a pending exception marks failure.
    if (major == -1 && PyErr_Occurred()) capsule_failure();
    // NumPy 1.26 gives major 1 and numpy.core; 2.0 gives numpy._core.
    Ref multiarray = import(major < 2 ? "numpy.core.multiarray" : "numpy._core.multiarray");
    Ref capsule = attribute(multiarray.get(), "_ARRAY_API");
    if (!PyCapsule_CheckExact(capsule.get())) {
        // Set only so that capsule_failure has a reason to report.
        PyErr_SetString(PyExc_TypeError, "_ARRAY_API is not a capsule");
        capsule_failure();
    }
    void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
    if (table == nullptr) capsule_failure();
    return static_cast<void**>(table);
}

} // namespace

void require_numpy_api() {
    const FirstUse creating;
    if (kovalin_ARRAY_API == nullptr) kovalin_ARRAY_API = load_table();
}

PyArray_Descr* float64_descr() {
    // PyArray_DescrFromType is a macro that calls through the table, so the table must be loaded
    // first.
    require_numpy_api();
    const FirstUse creating;
    if (double_descr == nullptr) {
        double_descr = PyArray_DescrFromType(NPY_DOUBLE);
        if (double_descr == nullptr) api_call_failed();
    }
    return double_descr;
}

} // namespace kovalin::py
