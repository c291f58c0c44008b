// Stopping long work when the host asks for it (Ctrl-C in Python).
//
// The host (the module) installs a check that the thread which started the
// work calls now and then: at least every few milliseconds while it waits for
// the worker pool, and between the phases of long work of its own. When the
// check answers yes, the work stops and `Interrupted` unwinds to the boundary,
// which raises what the host's check kept (KeyboardInterrupt by default).
#pragma once

namespace kovalin {

// True when the work should stop. Runs on the thread that started the work.
using StopCheck = bool (*)() noexcept;

// Installs the check; without one, work never stops early.
void set_stop_check(StopCheck check) noexcept;

// The check's answer (false when none is installed).
[[nodiscard]] bool stop_requested() noexcept;

// Unwinds to the boundary like a Fault, without a report.
class Interrupted {};

// Throws Interrupted when stop_requested().
void stop_if_requested();

} // namespace kovalin
