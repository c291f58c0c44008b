// How calls into the module fail: fetched Python exceptions, kernel
// CallErrors and internal failures (NativeFault), and the guards that turn
// each into what the interpreter expects.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/call_error.hpp"
#include "core/fault.hpp"
#include "core/fp_environment.hpp"
#include "core/interrupt.hpp"
#include "module/ref.hpp"

namespace kovalin::py {

// An exception object taken from the interpreter, carried unchanged to the
// boundary that sets it again.
class Fetched {
  public:
    explicit Fetched(Ref exception) noexcept : exception_(std::move(exception)) {}
    [[nodiscard]] PyObject* release() noexcept { return exception_.release(); }

  private:
    Ref exception_;
};

// Takes the pending exception after an interpreter call signalled failure
// and throws it as Fetched. A NativeFault coming back out of Python code is
// resumed as an internal failure instead. With `argument`, an exception of
// class exactly TypeError is replaced by "argument '<name>': <text>".
[[noreturn]] void throw_fetched(const char* argument = nullptr);

// Raises `type(message)` as a fetched exception.
[[noreturn]] void throw_python(PyObject* type, const std::string& message);

// For constructors that returned NULL: prints the pending exception, then
// raises the internal failure "Python API call failed".
[[noreturn]] void api_call_failed();

// A new object from a constructor, or api_call_failed().
[[nodiscard]] inline Ref check_new(PyObject* object) {
    if (object == nullptr) api_call_failed();
    return Ref::steal(object);
}

// The NativeFault class, created on first need; null with MemoryError set
// when it cannot be created.
[[nodiscard]] PyObject* native_fault_class();

// Whether `exception` is exactly a NativeFault.
[[nodiscard]] bool is_native_fault(PyObject* exception) noexcept;

// Sets NativeFault(message) as the pending exception (MemoryError when memory
// runs short on the way).
void set_native_fault(std::string_view message) noexcept;

void set_call_error(const CallError& error);

// Sets the pending exception for the failure being handled and leaves this
// thread carrying no fault. A failure it does not know ends the process.
void set_current_failure() noexcept;

// Runs `body`; a failure of a kind this system raises (or the C++ library
// does) goes to `handler`, which runs inside the catch block, so that
// `throw;` and std::current_exception() see it. Caught by type, never with a
// catch-all: that would also catch the forced unwind of a thread that CPython
// ends while it waits for the interpreter lock (pthread_exit during
// finalization), which libc++abi cannot throw on. By type, that unwind passes
// through as a cleanup under either C++ runtime.
template <class Body, class Handler>
decltype(auto) on_failure(Body&& body, Handler&& handler) {
    try {
        return body();
    } catch (Fetched&) {
        return handler();
    } catch (const Fault&) {
        return handler();
    } catch (const OutOfMemory&) {
        return handler();
    } catch (const SystemLimit&) {
        return handler();
    } catch (const Interrupted&) {
        return handler();
    } catch (const std::exception&) {
        return handler();
    }
}

// Runs an entry body that returns Outcome<Ref>: the result as a new reference,
// or NULL with the failure set as a Python exception. The body runs in the
// default floating-point environment; the caller's is restored on the way out.
// Not noexcept: a thread that CPython ends while it waits for the interpreter
// lock (pthread_exit during finalization) unwinds through here.
template <class Body>
[[nodiscard]] PyObject* guarded_call(Body&& body) {
    prepare_thread_for_faults();
    const DefaultFloatingPoint environment;
    return on_failure(
        [&]() -> PyObject* {
            Outcome<Ref> outcome = body();
            if (outcome.ok()) return outcome.value().release();
            set_call_error(outcome.error());
            return nullptr;
        },
        []() -> PyObject* {
            set_current_failure();
            return nullptr;
        });
}

// Runs a callback that cannot raise (a deallocation): a failure goes to the
// unraisable hook as NativeFault and nothing is raised.
template <class Body>
void guarded_unraisable(Body&& body) noexcept {
    try {
        body();
        return;
    } catch (...) {
        set_current_failure();
    }
    PyErr_WriteUnraisable(nullptr);
}

} // namespace kovalin::py
