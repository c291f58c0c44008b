// exp, log and hypot in a fixed order of IEEE operations.
//
// The C library's exp and log differ in their last bit across versions and
// CPUs (glibc picks FMA variants at run time), and NumPy's SIMD ones across
// releases; the population search's arithmetic must not. These follow the
// classic fdlibm reductions and minimax polynomials (coefficients from
// fdlibm's e_exp.c and e_log.c), with every step an IEEE operation that
// rounds correctly, so their bits are the same on every machine. Both are
// within one unit in the last place of the true value.
#pragma once

namespace kovalin {

// e^x: +inf above about 709.78, +0 below about -745.13, NaN for NaN.
[[nodiscard]] double fixed_exp(double x) noexcept;

// The natural logarithm: NaN below 0 and for NaN, -inf at 0, +inf at +inf.
[[nodiscard]] double fixed_log(double x) noexcept;

// sqrt(a^2 + b^2) without overflow or underflow of the squares.
[[nodiscard]] double fixed_hypot(double a, double b) noexcept;

} // namespace kovalin
