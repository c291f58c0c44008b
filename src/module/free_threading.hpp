// Interpreters without the interpreter lock (free-threaded builds), which
// have no limited API: their modules are built for that one version.
#pragma once

#include <Python.h>

namespace kovalin::py {

#ifdef Py_GIL_DISABLED
inline constexpr bool free_threaded = true;
#else
inline constexpr bool free_threaded = false;
#endif

// Held while a thread creates something that calls share, on first need (the
// NumPy API table, the float64 descriptor, NativeFault, the buffer owners'
// type), or finds it created. With the interpreter lock this is nothing.
// Without it, a PyMutex: a thread that waits for it detaches from the
// interpreter meanwhile, as a thread waiting for the lock would, and the
// unlock orders the creation before every later reader's use.
class FirstUse {
  public:
#ifdef Py_GIL_DISABLED
    FirstUse() noexcept { PyMutex_Lock(&mutex); }
    ~FirstUse() { PyMutex_Unlock(&mutex); }
    // In a child of fork(), whose only thread holds nothing: the thread that
    // held the mutex in the parent, if any, does not exist there.
    static void release_after_fork() noexcept { mutex = PyMutex{}; }
#else
    FirstUse() noexcept {} // not trivial: a guard that is declared, never read
#endif
    FirstUse(const FirstUse&) = delete;
    FirstUse& operator=(const FirstUse&) = delete;

  private:
#ifdef Py_GIL_DISABLED
    static inline PyMutex mutex{};
#endif
};

// Tells the interpreter that `module` runs safely without the lock, so that
// importing it does not turn the lock back on. Nothing where there is a lock.
void declare_free_threaded(PyObject* module);

} // namespace kovalin::py
