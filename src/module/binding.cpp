/*
 * Sorts a call's tuple and dictionary into one slot per parameter, with the TypeErrors Python
 * gives for its own functions. Positional arguments fill the slots from the left, keywords fill
 * the rest by name, and the required slots are checked last. So a call with several mistakes
 * reports surplus positionals before keyword errors, and missing arguments only when nothing else
 * is wrong. Optional slots left out stay null for the converters to interpret.
 */
#include "module/binding.hpp"

#include <cstring>
#include <string>

#include "module/failure.hpp"
#include "module/text.hpp"

namespace kovalin::py {
namespace {

[[noreturn]] void binding_error(const FunctionSpec& spec, const std::string& rest) {
    throw_python(PyExc_TypeError, std::string(spec.name) + "() " + rest);
}

// With 4 required of 6 parameters, 7 arguments give "takes from 4 to 6 positional arguments but 7
// were given"; with no optional ones the range shrinks to a single number.
[[noreturn]] void too_many(const FunctionSpec& spec, Py_ssize_t given) {
    const std::size_t count = spec.parameters.size();
    const std::string takes = spec.required == count ? std::to_string(count)
                                                     : "from " + std::to_string(spec.required) +
                                                           " to " + std::to_string(count);
    binding_error(spec, "takes " + takes + " positional arguments but " + std::to_string(given) +
                            " were given");
}

[[noreturn]] void missing(const FunctionSpec& spec, const BoundArguments& slots) {
    // Counted in a pass of its own, since the separators below depend on the total.
    std::size_t total = 0;
    for (std::size_t i = 0; i < spec.required; ++i)
        total += slots[i] == nullptr;
    std::string names;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < spec.required; ++i) {
        if (slots[i] != nullptr) continue;
        ++listed;
        // Two missing names read 'a' and 'b'; three read 'a', 'b', and 'c', the comma before "and"
        // appearing only from three on.
        if (listed > 1) names += total > 2 ? (listed == total ? ", and " : ", ") : " and ";
        names += std::string("'") + spec.parameters[i] + "'";
    }
    binding_error(spec, "missing " + std::to_string(total) + " required positional " +
                            (total == 1 ? "argument" : "arguments") + ": " + names);
}

// The parameter a keyword names, or -1. Keys are str: the caller has checked.
[[nodiscard]] std::ptrdiff_t parameter_index(const FunctionSpec& spec, PyObject* key) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) {
        // A str with a lone surrogate has no UTF-8 form. It cannot match a parameter, so the
        // encoding error is dropped and the caller reports an unexpected keyword.
        PyErr_Clear();
        return -1;
    }
    for (std::size_t i = 0; i < spec.parameters.size(); ++i) {
        const char* name = spec.parameters[i];
        // Equal lengths are required first, which keeps memcmp within both strings and stops a key
        // with an embedded NUL from matching on its prefix.
        if (std::strlen(name) == static_cast<std::size_t>(size) &&
            std::memcmp(name, text, size) == 0)
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

} // namespace

BoundArguments bind_arguments(const FunctionSpec& spec, PyObject* args, PyObject* kwargs) {
    BoundArguments slots(spec);
    const std::size_t count = spec.parameters.size();
    const Py_ssize_t given = PyTuple_Size(args);
    if (given < 0) throw_fetched();
    // Stops at the parameter count so that surplus arguments never index past the slots; the count
    // check after the loop then rejects the call.
    for (Py_ssize_t i = 0; i < given && static_cast<std::size_t>(i) < count; ++i)
        slots.fill(static_cast<std::size_t>(i), PyTuple_GetItem(args, i));
    if (static_cast<std::size_t>(given) > count) too_many(spec, given);

    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            // What the interpreter itself says for a dictionary called with **.
            if (!PyUnicode_Check(key)) throw_python(PyExc_TypeError, "keywords must be strings");
            const std::ptrdiff_t index = parameter_index(spec, key);
            if (index < 0)
                binding_error(spec, "got an unexpected keyword argument '" + display(key) + "'");
            // A filled slot here means the parameter was already given, typically by position.
            if (slots[index] != nullptr)
                binding_error(spec, std::string("got multiple values for argument '") +
                                        spec.parameters[index] + "'");
            slots.fill(static_cast<std::size_t>(index), value);
        }
    }

    // With at least `required` positionals the leading slots are all filled, so the scan is needed
    // only below that. The first gap is enough to call missing(), which lists every one.
    if (static_cast<std::size_t>(given) < spec.required) {
        for (std::size_t i = 0; i < spec.required; ++i)
            if (slots[i] == nullptr) missing(spec, slots);
    }
    return slots;
}

} // namespace kovalin::py
