#include "module/failure.hpp"

#include "module/free_threading.hpp"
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

// Sets type(text) as the pending exception, with the whole text (a message
// may hold a NUL); false, with MemoryError pending, when the str cannot be made.
[[nodiscard]] bool set_exception(PyObject* type, std::string_view text) noexcept {
    PyObject* message =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (message == nullptr) return false;
    PyErr_SetObject(type, message);
    Py_DECREF(message);
    return true;
}

[[nodiscard]] Ref new_exception(PyObject* type, const std::string& text) {
    if (!set_exception(type, text)) throw_fetched();
    return Ref::steal(PyErr_GetRaisedException());
}

[[nodiscard]] Ref prefixed(Ref exception, const char* argument) {
    Ref replacement = new_exception(PyExc_TypeError, std::string("argument '") + argument +
                                                         "': " + display(exception.get()));
    if (PyObject* cause = PyException_GetCause(exception.get()))
        PyException_SetCause(replacement.get(), cause); // steals the cause
    return replacement;
}

// OSError(code, message), which Python makes the subclass for the code
// (BlockingIOError for EAGAIN).
void set_system_limit(const SystemLimit& limit) noexcept {
    PyObject* error =
        PyObject_CallFunction(PyExc_OSError, "is", limit.code(), limit.message().c_str());
    if (error == nullptr) return; // MemoryError is set
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
    Py_DECREF(error);
}

} // namespace

void throw_fetched(const char* argument) {
    Ref exception = take_pending();
    if (is_native_fault(exception.get())) resume(std::move(exception));
    if (argument != nullptr &&
        Py_TYPE(exception.get()) == reinterpret_cast<PyTypeObject*>(PyExc_TypeError))
        exception = prefixed(std::move(exception), argument);
    throw Fetched(std::move(exception));
}

void throw_python(PyObject* type, const std::string& message) {
    throw Fetched(new_exception(type, message));
}

void api_call_failed() {
    if (PyErr_Occurred()) PyErr_Print();
    Fault::raise("Python API call failed");
}

bool is_native_fault(PyObject* exception) noexcept {
    // Before the class exists no instance of it can either.
    return native_fault != nullptr &&
           Py_TYPE(exception) == reinterpret_cast<PyTypeObject*>(native_fault);
}

PyObject* native_fault_class() {
    const FirstUse creating;
    if (native_fault == nullptr) {
        // Fails only when memory runs short: the call then ends in that
        // MemoryError, and the next need tries again.
        native_fault = PyErr_NewExceptionWithDoc("native_runtime.NativeFault", native_fault_doc,
                                                 PyExc_BaseException, nullptr);
    }
    return native_fault;
}

void set_native_fault(std::string_view message) noexcept {
    if (message.empty()) message = default_fault_message;
    PyObject* type = native_fault_class();
    if (type != nullptr) (void)set_exception(type, message); // else MemoryError is set
}

void set_call_error(const CallError& error) {
    PyErr_SetString(error.kind == CallError::Kind::type_error ? PyExc_TypeError : PyExc_ValueError,
                    error.message);
}

void set_current_failure() noexcept {
    // Whatever ended the call, this thread carries no fault any more.
    fault_handled();
    try {
        throw;
    } catch (Fetched& fetched) {
        PyErr_SetRaisedException(fetched.release());
    } catch (const Fault& fault) {
        set_native_fault(fault.message());
    } catch (const SystemLimit& limit) {
        set_system_limit(limit);
    } catch (const OutOfMemory& failure) {
        PyErr_SetString(PyExc_MemoryError, failure.message().c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        fatal("kovalin: an uncaught failure reached the boundary to the interpreter");
    }
}

} // namespace kovalin::py
