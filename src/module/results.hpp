// Kernel values turned into the Python objects the functions return.
#pragma once

#include <vector>

#include "ref.hpp"

namespace kovalin::py {

[[nodiscard]] Ref float_result(double value);

// (value, [items...]): a tuple of a float and a list of floats. Consumes `items`.
[[nodiscard]] Ref pair_result(double value, std::vector<double> items);

} // namespace kovalin::py
