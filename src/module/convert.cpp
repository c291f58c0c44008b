/*
 * Turns bound arguments into C++ numbers through the interpreter's own protocols. Failures go to
 * throw_fetched() with the parameter name, which prefixes a plain TypeError and passes other
 * exceptions, such as OverflowError for a negative integer, unchanged.
 */
#include "module/convert.hpp"

#include "module/failure.hpp"

namespace kovalin::py {
namespace {

[[nodiscard]] std::uint64_t as_unsigned(PyObject* integer, const char* parameter) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    // The error marker equals 2^64 - 1, itself a valid argument, so only a pending exception tells
    // failure from that value.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_fetched(parameter);
    return value;
}

[[nodiscard]] std::uint64_t unsigned_of(PyObject* object, const char* parameter) {
    // An int, or a subclass such as bool, is read directly; other objects must offer __index__, so
    // 3.0 is refused rather than truncated.
    if (PyLong_Check(object)) return as_unsigned(object, parameter);
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) throw_fetched(parameter);
    return as_unsigned(index.get(), parameter);
}

} // namespace

double extract_float(const BoundArguments& bound, std::size_t i) {
    const double value = PyFloat_AsDouble(bound[i]);
    if (value == -1.0 && PyErr_Occurred()) throw_fetched(bound.name(i));
    return value;
}

std::uint64_t extract_unsigned(const BoundArguments& bound, std::size_t i) {
    return unsigned_of(bound[i], bound.name(i));
}

std::optional<std::uint64_t> extract_optional_unsigned(const BoundArguments& bound, std::size_t i) {
    PyObject* object = bound[i];
    if (object == nullptr || object == Py_None) return std::nullopt;
    return unsigned_of(object, bound.name(i));
}

} // namespace kovalin::py
