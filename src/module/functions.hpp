// The module's functions: one row per entry point, which both the module's
// method table and the binder read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "module/binding.hpp"
#include "module/failure.hpp"

namespace kovalin::py {

struct EntryPoint {
    FunctionSpec spec; // name, parameter names, required count
    const char* doc;   // the docstring after its text-signature header
    PyObject* (*function)(PyObject* module, PyObject* args, PyObject* kwargs);
};

// In the order the module adds them: bootstrap, CVaR, batched points.
[[nodiscard]] std::span<const EntryPoint> entry_points() noexcept;

// "(a, b, c=None)": the parameters, the optional ones defaulting to None.
[[nodiscard]] std::string text_signature(const FunctionSpec& spec);

// The interpreter's method definitions of a table's rows, each docstring
// behind its text signature, a null row last; handed to the interpreter,
// they live as long as the process (built once per table, never freed).
[[nodiscard]] std::vector<PyMethodDef>& method_defs_of(std::span<const EntryPoint> rows);

// A row's spec, checked at compile time against the binder's slots.
template <std::size_t N>
[[nodiscard]] consteval FunctionSpec spec(const char* name, const char* const (&parameters)[N],
                                          std::size_t required) {
    static_assert(N <= max_parameters, "the binder has too few slots for this function");
    return {name, parameters, required};
}
template <std::size_t N>
[[nodiscard]] consteval FunctionSpec spec(const char* name, const char* const (&parameters)[N]) {
    return spec(name, parameters, N);
}

// The interpreter's entry for row I of `Table`: bind, then run the row's
// body. The call's own references to its arguments outlive guarded_call:
// they are dropped only once a failure has become the Python exception, so
// that a finalizer they run (which may call the module) finds no fault
// being carried.
template <const auto& Table, std::size_t I, Outcome<Ref> (*Body)(const BoundArguments&)>
PyObject* entry(PyObject*, PyObject* args, PyObject* kwargs) {
    std::optional<BoundArguments> bound;
    return guarded_call([&]() -> Outcome<Ref> {
        bound.emplace(bind_arguments(Table[I].spec, args, kwargs));
        return Body(*bound);
    });
}

} // namespace kovalin::py
