#include "module/interruption.hpp"

#include <csignal>

#include "module/failure.hpp"

namespace kovalin::py {

bool interrupt_occurred() noexcept {
    return PyOS_InterruptOccurred() != 0;
}

void hand_back_interrupt() {
    // Re-arms the signal exactly as its arrival did, so that the program's
    // own handler sees it; fails only for a signal number out of range.
    if (PyErr_SetInterruptEx(SIGINT) != 0) Fault::raise("SIGINT could not be handed back");
    if (PyErr_CheckSignals() != 0) throw_fetched();
}

} // namespace kovalin::py
