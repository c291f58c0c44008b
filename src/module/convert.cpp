#include "module/convert.hpp"

#include "module/failure.hpp"

namespace kovalin::py {
namespace {

[[nodiscard]] std::uint64_t as_unsigned(PyObject* integer, const char* parameter) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_fetched(parameter);
    return value;
}

} // namespace

double extract_float(PyObject* object, const char* parameter) {
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) throw_fetched(parameter);
    return value;
}

std::uint64_t extract_unsigned(PyObject* object, const char* parameter) {
    if (PyLong_Check(object)) return as_unsigned(object, parameter);
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) throw_fetched(parameter);
    return as_unsigned(index.get(), parameter);
}

std::optional<std::uint64_t> extract_optional_unsigned(PyObject* object, const char* parameter) {
    if (object == nullptr || object == Py_None) return std::nullopt;
    return extract_unsigned(object, parameter);
}

} // namespace kovalin::py
