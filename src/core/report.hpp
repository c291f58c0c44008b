// Failure reports on standard error, written without ever waiting for it.
//
// A report is written while the calling thread holds the interpreter lock and
// waits for the pool. When standard error is a pipe drained by a Python
// thread of the same process (notebook kernels, test runners capturing
// C-level output), that reader cannot run until the call returns: a writer
// that waited for room in the pipe would wait for good. So a report goes out
// in one write at once, or is dropped and counted; the next report that does
// go out says how many were dropped before it.
#pragma once

#include <string_view>

namespace kovalin {

// Writes `text` as one unit (reports of concurrent threads never interleave),
// or drops it. Allocates nothing.
void write_report(std::string_view text) noexcept;

} // namespace kovalin
