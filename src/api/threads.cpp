#include "api/threads.hpp"

#include <string>

#include "module/failure.hpp"
#include "module/text.hpp"
#include "parallel/pool.hpp"

namespace kovalin::api {

using py::Ref;

namespace {

[[nodiscard]] Ref size_result(std::size_t size) {
    return py::check_new(PyLong_FromSize_t(size));
}

} // namespace

PyObject* get_num_threads(PyObject*, PyObject*) {
    return py::guarded_call(
        []() -> Outcome<Ref> { return size_result(parallel::threads_in_use()); });
}

PyObject* pool_size(PyObject*, PyObject*) {
    return py::guarded_call([]() -> Outcome<Ref> { return size_result(parallel::pool_size()); });
}

PyObject* set_num_threads(PyObject*, PyObject* n) {
    return py::guarded_call([&]() -> Outcome<Ref> {
        if (!PyLong_CheckExact(n) && (PyBool_Check(n) || !PyLong_Check(n)))
            py::throw_python(PyExc_TypeError,
                             std::string("the number of threads must be an int, not ") +
                                 py::type_qualname(n));
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(n, &overflow);
        if (value == -1 && PyErr_Occurred()) py::throw_fetched();
        if (overflow < 0 || (overflow == 0 && value < 1))
            py::throw_python(PyExc_ValueError,
                             "the number of threads must be at least 1, not " + py::display(n));
        // Beyond any pool size: the same as no cap below it.
        parallel::set_worker_cap(overflow > 0 ? SIZE_MAX : static_cast<std::size_t>(value));
        return Ref::borrow(Py_None);
    });
}

} // namespace kovalin::api
