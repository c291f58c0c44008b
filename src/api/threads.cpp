/*
 * Lets Python read and change how many workers the shared pool uses, and read which partition path
 * runs. The getters ignore their arguments and wrap one query in a new Python object. The setter
 * converts and checks its argument, makes the request with the interpreter lock released, and
 * touches Python objects again only once the lock is back.
 */
#include "api/threads.hpp"

#include <string>

#include "api/unlocked.hpp"
#include "kernels/arrange.hpp"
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

Outcome<Ref> get_num_threads(const py::BoundArguments&) {
    return size_result(parallel::threads_in_use());
}

Outcome<Ref> pool_size(const py::BoundArguments&) {
    return size_result(parallel::pool_size());
}

Outcome<Ref> selection_path(const py::BoundArguments&) {
    return py::check_new(PyUnicode_FromString(arrange::isa_name(arrange::partition_path())));
}

Outcome<Ref> set_num_threads(const py::BoundArguments& bound) {
    PyObject* const n = bound[0];
    {
        // What operator.index takes (NumPy integers too), but not a bool.
        Ref index = PyBool_Check(n) ? Ref() : Ref::steal(PyNumber_Index(n));
        if (!index) {
            // Drops what PyNumber_Index raised, so that the TypeError below replaces it; a bool
            // arrives here with nothing raised.
            PyErr_Clear();
            py::throw_python(PyExc_TypeError,
                             std::string("the number of threads must be an int, not ") +
                                 py::type_qualname(n));
        }
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
        // -1 is also a valid conversion result, so only a pending exception marks a failure.
        if (value == -1 && PyErr_Occurred()) py::throw_fetched();
        // `value` counts only without overflow: 2**70 gives overflow 1 and value -1, and must
        // pass, while -2**70 gives overflow -1 and is rejected.
        if (overflow < 0 || (overflow == 0 && value < 1))
            py::throw_python(PyExc_ValueError, "the number of threads must be at least 1, not " +
                                                   py::display(index.get()));
        // Beyond any pool size: the same as no cap below it.
        const std::size_t wanted = overflow > 0 ? SIZE_MAX : static_cast<std::size_t>(value);
        // Growing waits for new threads to start: not with the lock held.
        const std::size_t granted = without_lock([&] { return parallel::request_threads(wanted); });
        if (granted < wanted) {
            const std::string message =
                "set_num_threads(" + py::display(index.get()) + "): calls use " +
                std::to_string(granted) +
                " worker threads, the most this process has: the pool grows up to the CPUs "
                "the process may run on, or keeps a larger size set by KOVALIN_NUM_THREADS or "
                "OMP_NUM_THREADS";
            // Under a filter that turns warnings into errors this raises, although the request has
            // already been made.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) py::throw_fetched();
        }
        return size_result(granted);
    }
}

} // namespace kovalin::api
