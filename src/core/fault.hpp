// Internal failures: broken invariants and impossible requests.
//
// A `Fault` abandons the computation on whatever thread raises it and unwinds
// to the module boundary, which alone catches it. Raising one writes a short
// report on standard error from the raising thread.
#pragma once

#include <source_location>
#include <string>
#include <utility>

namespace kovalin {

class Fault {
  public:
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

    // Raises a new internal failure: reports it on this thread, then throws.
    [[noreturn]] static void raise(std::string message,
                                   std::source_location where = std::source_location::current());

    // Throws a failure that was already reported elsewhere (resumed from Python).
    [[noreturn]] static void resume(std::string message);

  private:
    explicit Fault(std::string message) : message_(std::move(message)) {}
    std::string message_;
};

// Memory that could not be obtained for a request that was otherwise valid.
// The boundary turns it into MemoryError; it writes no report.
class OutOfMemory {
  public:
    explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

  private:
    std::string message_;
};

// A limit of the system (errno `code`, such as EAGAIN from a limit on
// threads) that refused a resource. The boundary turns it into OSError.
class SystemLimit {
  public:
    SystemLimit(int code, std::string message) : code_(code), message_(std::move(message)) {}
    [[nodiscard]] int code() const noexcept { return code_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

  private:
    int code_;
    std::string message_;
};

// Marks the end of the handling of a fault on this thread (at the boundary or
// where the pool takes it over), so that the next fault is not mistaken for a
// fault raised while one is already being carried.
void fault_handled() noexcept;

// Reaches the thread-local state that raising and catching use, so that it
// exists before memory runs short: glibc allocates a dlopened library's TLS
// lazily and aborts if that allocation fails. Cheap; call it when a thread
// enters the module.
void prepare_thread_for_faults() noexcept;

// Ends the process at once after writing `why` on standard error. Used where
// failure handling itself has failed.
[[noreturn]] void fatal(const char* why) noexcept;

// The text of the fault raised when an unordered comparison (a NaN) meets
// the ordering rule.
inline constexpr const char* unordered_comparison_message = "bad optional access";

[[noreturn]] void
raise_unordered_comparison(std::source_location where = std::source_location::current());

} // namespace kovalin
