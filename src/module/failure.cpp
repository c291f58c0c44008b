#include "module/failure.hpp"

#include "module/text.hpp"

namespace kovalin::py {
namespace {

constexpr const char* native_fault_doc =
    "\n"
    "Raised when native code called from Python fails internally.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";

constexpr const char* default_fault_message = "native code failed without a message";

PyObject* native_fault = nullptr; // created once, never released

[[nodiscard]] Ref take_pending() {
    PyObject* exception = PyErr_GetRaisedException();
    if (exception == nullptr) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        exception = PyErr_GetRaisedException();
    }
    return Ref::steal(exception);
}

[[noreturn]] void resume(Ref exception) {
    PySys_WriteStderr("kovalin: resuming an internal failure after a NativeFault was fetched "
                      "from Python\n");
    PySys_WriteStderr("Python stack trace below:\n");
    std::string message = "an internal failure came back out of Python code";
    if (Ref text = Ref::steal(PyObject_Str(exception.get())))
        message = lossy_text(text.get());
    else
        PyErr_Clear();
    PyErr_SetRaisedException(exception.release());
    PyErr_PrintEx(0);
    Fault::resume(std::move(message));
}

[[nodiscard]] Ref prefixed(Ref exception, const char* argument) {
    const std::string text =
        std::string("argument '") + argument + "': " + display(exception.get());
    PyErr_SetString(PyExc_TypeError, text.c_str());
    Ref replacement = Ref::steal(PyErr_GetRaisedException());
    if (PyObject* cause = PyException_GetCause(exception.get()))
        PyException_SetCause(replacement.get(), cause); // steals the cause
    return replacement;
}

} // namespace

void throw_fetched(const char* argument) {
    Ref exception = take_pending();
    if (Py_TYPE(exception.get()) == reinterpret_cast<PyTypeObject*>(native_fault_class()))
        resume(std::move(exception));
    if (argument != nullptr &&
        Py_TYPE(exception.get()) == reinterpret_cast<PyTypeObject*>(PyExc_TypeError))
        exception = prefixed(std::move(exception), argument);
    throw Fetched(std::move(exception));
}

void throw_python(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw Fetched(Ref::steal(PyErr_GetRaisedException()));
}

void api_call_failed() {
    if (PyErr_Occurred()) PyErr_Print();
    Fault::raise("Python API call failed");
}

PyObject* native_fault_class() {
    if (native_fault == nullptr) {
        native_fault = PyErr_NewExceptionWithDoc("native_runtime.NativeFault", native_fault_doc,
                                                 PyExc_BaseException, nullptr);
        if (native_fault == nullptr) {
            Ref pending = take_pending();
            Fault::raise("Failed to initialize new exception type. " + display(pending.get()));
        }
    }
    return native_fault;
}

void set_native_fault(const std::string& message) {
    const std::string& text = message.empty() ? std::string(default_fault_message) : message;
    PyObject* type = native_fault_class();
    Ref value = check_new(PyUnicode_DecodeUTF8(text.data(), text.size(), "replace"));
    PyErr_SetObject(type, value.get());
}

void set_call_error(const CallError& error) {
    PyErr_SetString(error.kind == CallError::Kind::type_error ? PyExc_TypeError : PyExc_ValueError,
                    error.message);
}

void set_current_failure() {
    try {
        throw;
    } catch (Fetched& fetched) {
        PyErr_SetRaisedException(fetched.release());
    } catch (const Fault& fault) {
        fault_handled();
        set_native_fault(fault.message());
    } catch (const OutOfMemory& failure) {
        PyErr_SetString(PyExc_MemoryError, failure.message().c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
}

} // namespace kovalin::py
