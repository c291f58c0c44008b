#include "results.hpp"

#include "failure.hpp"

namespace kovalin::py {

Ref float_result(double value) { return check_new(PyFloat_FromDouble(value)); }

Ref pair_result(double value, std::vector<double> items) {
    Ref first = float_result(value);
    Ref list = check_new(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), float_result(items[i]).release());
    Ref pair = check_new(PyTuple_New(2));
    PyTuple_SetItem(pair.get(), 0, first.release());
    PyTuple_SetItem(pair.get(), 1, list.release());
    return pair;
}

} // namespace kovalin::py
