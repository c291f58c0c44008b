// The module's functions: one row per entry point, which both the module's
// method table and the binder read.
#pragma once

#include <span>
#include <string>

#include "module/binding.hpp"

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

} // namespace kovalin::py
