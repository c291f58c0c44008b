// Expected failures: input a kernel rejects, returned as a value.
#pragma once

#include <utility>
#include <variant>

namespace kovalin {

struct CallError {
    enum class Kind { type_error, value_error };
    Kind kind;
    const char* message; // always a fixed text
};

inline constexpr CallError not_contiguous{CallError::Kind::type_error,
                                          "The given array is not contiguous"};

// A kernel's value or the CallError that stopped it.
template <class T>
class Outcome {
  public:
    Outcome(T value) : state_(std::move(value)) {}
    Outcome(CallError error) : state_(error) {}

    [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
    [[nodiscard]] T& value() { return std::get<0>(state_); }
    [[nodiscard]] const CallError& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, CallError> state_;
};

} // namespace kovalin
