#include "module/free_threading.hpp"

#include <pthread.h>

#include "module/failure.hpp"

namespace kovalin::py {

#ifdef Py_GIL_DISABLED
namespace {
// A fork can come while another thread is inside a creation (the import of
// NumPy's tables runs Python code, and the fork pauses the thread wherever
// it is): the child must not wait for a thread that it does not have.
[[maybe_unused]] const int first_use_released_in_children =
    pthread_atfork(nullptr, nullptr, FirstUse::release_after_fork);
} // namespace
#endif

void declare_free_threaded([[maybe_unused]] PyObject* module) {
#ifdef Py_GIL_DISABLED
    // What calls share is created under FirstUse, or has guards of its own
    // (the pool, the fault report, the thread cap).
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) throw_fetched();
#endif
}

} // namespace kovalin::py
