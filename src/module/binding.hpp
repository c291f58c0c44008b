// Binding a call's positional and keyword arguments to parameter slots.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "module/ref.hpp"

namespace kovalin::py {

struct FunctionSpec {
    const char* name;
    std::span<const char* const> parameters;
    std::size_t required; // leading parameters that must be given
};

// The slots live on the stack of every call; the bootstrap, the widest entry
// point, has six parameters (each row of the table asserts that it fits).
inline constexpr std::size_t max_parameters = 12;

// One strong reference per parameter (empty for an optional slot left out),
// held for the whole call: Python code run by a later conversion (a __float__
// that clears the caller's keyword dictionary) must not free an argument the
// call still reads.
class BoundArguments {
  public:
    explicit BoundArguments(const FunctionSpec& spec) noexcept : spec_(&spec) {}

    [[nodiscard]] PyObject* operator[](std::size_t i) const noexcept { return slots_[i].get(); }
    [[nodiscard]] const char* name(std::size_t i) const noexcept { return spec_->parameters[i]; }
    [[nodiscard]] const FunctionSpec& spec() const noexcept { return *spec_; }

    void fill(std::size_t i, PyObject* object) noexcept { slots_[i] = Ref::borrow(object); }

  private:
    const FunctionSpec* spec_;
    std::array<Ref, max_parameters> slots_;
};

// Raises the interpreter-style TypeErrors for a call that does not fit `spec`.
[[nodiscard]] BoundArguments bind_arguments(const FunctionSpec& spec, PyObject* args,
                                            PyObject* kwargs);

} // namespace kovalin::py
