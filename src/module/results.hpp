// Kernel values turned into the Python objects the functions return.
#pragma once

#include "ref.hpp"

namespace kovalin::py {

[[nodiscard]] Ref float_result(double value);

} // namespace kovalin::py
