#include "results.hpp"

#include "failure.hpp"

namespace kovalin::py {

Ref float_result(double value) { return check_new(PyFloat_FromDouble(value)); }

} // namespace kovalin::py
