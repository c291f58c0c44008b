// The message of the internal failure that a piece of kernel code raises.
#pragma once

#include <string>

#include "core/fault.hpp"

namespace kovalin::test {

// Runs `body` and returns the message of the Fault it raised (handled, as the
// boundary would), or "no fault".
template <class Body>
std::string fault_message_of(Body&& body) {
    try {
        body();
    } catch (const Fault& fault) {
        fault_handled();
        return fault.message();
    }
    return "no fault";
}

} // namespace kovalin::test
