// Ctrl-C during a call, without running Python code inside it.
//
// The stop check only asks whether SIGINT came (PyOS_InterruptOccurred
// consumes the interpreter's note of it and runs nothing: no handler, no
// garbage collection). Once the work has stopped and the pool is free, the
// signal goes back to the interpreter and its handler runs, on the calling
// thread, outside the pool: a handler that raises ends the call with its
// exception (KeyboardInterrupt by default); one that returns means the call
// was not meant to stop, and, as Python does for system calls that a signal
// interrupts (PEP 475), the work starts again and returns the normal result.
#pragma once

#include "core/interrupt.hpp"

namespace kovalin::py {

// The stop check of a thread that holds the interpreter lock: whether SIGINT
// came (only the main thread ever hears of it).
[[nodiscard]] bool interrupt_occurred() noexcept;

// Gives the consumed SIGINT back to the interpreter and runs the pending
// handlers now; throws their exception as Fetched when one raised. Needs the
// interpreter lock.
void hand_back_interrupt();

// Runs `compute` until it finishes, with `check` as its stop check. After a
// stop the handlers run (hand_back_interrupt) and, when none raised, compute
// runs again from the start: it must take its array views afresh (they
// re-check that Python code left the arrays as the call took them).
template <class Compute>
[[nodiscard]] auto run_to_completion(StopCheck check, Compute&& compute) -> decltype(compute()) {
    for (;;) {
        {
            const StopScope stops(check);
            try {
                return compute();
            } catch (const Interrupted&) {
                // The workers have left the job: nothing of it runs any more.
            }
        }
        hand_back_interrupt();
    }
}

} // namespace kovalin::py
