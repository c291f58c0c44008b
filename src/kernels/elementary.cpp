#include "kernels/elementary.hpp"

#include <cmath>
#include <limits>
#include <utility>

namespace kovalin {
namespace {

// ln 2 split so that k * ln2_high is exact for |k| < 2^11.
constexpr double ln2_high = 6.93147180369123816490e-01;
constexpr double ln2_low = 1.90821492927058770002e-10;
constexpr double inverse_ln2 = 1.44269504088896338700e+00;

} // namespace

double fixed_exp(double x) noexcept {
    if (std::isnan(x)) return x;
    if (x > 7.09782712893383973096e+02) return std::numeric_limits<double>::infinity();
    if (x < -7.45133219101941108420e+02) return 0.0;
    if (std::fabs(x) < 0x1p-28) return 1.0 + x;
    // x = k ln 2 + r, |r| <= ln 2 / 2, and e^r from a rational form whose
    // polynomial approximates r (e^r + 1) / (e^r - 1) on that range.
    const int k = static_cast<int>(inverse_ln2 * x + (x < 0.0 ? -0.5 : 0.5));
    const double high = x - k * ln2_high;
    const double low = k * ln2_low;
    const double r = high - low;
    const double t = r * r;
    const double c =
        r - t * (1.66666666666666019037e-01 +
                 t * (-2.77777777770155933842e-03 +
                      t * (6.61375632143793436117e-05 +
                           t * (-1.65339022054652515390e-06 + t * 4.13813679705723846039e-08))));
    if (k == 0) return 1.0 - ((x * c) / (c - 2.0) - x);
    const double y = 1.0 - ((low - (r * c) / (2.0 - c)) - high);
    return std::ldexp(y, k); // exact but for a subnormal result, rounded once
}

double fixed_log(double x) noexcept {
    if (std::isnan(x) || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0) return -std::numeric_limits<double>::infinity();
    if (std::isinf(x)) return x;
    // x = 2^k m, m in [sqrt(1/2), sqrt(2)); log(1 + f) = 2 s + s R(s^2)
    // with s = f / (2 + f), R a minimax polynomial on that range.
    int k = 0;
    double m = std::frexp(x, &k);
    if (m < 0.70710678118654752440) {
        m *= 2.0;
        k -= 1;
    }
    const double f = m - 1.0;
    const double s = f / (2.0 + f);
    const double z = s * s;
    const double w = z * z;
    const double t1 = w * (3.999999999940941908e-01 +
                           w * (2.222219843214978396e-01 + w * 1.531383769920937332e-01));
    const double t2 = z * (6.666666666666735130e-01 +
                           w * (2.857142874366239149e-01 +
                                w * (1.818357216161805012e-01 + w * 1.479819860511658591e-01)));
    const double r = t2 + t1;
    const double half_square = 0.5 * f * f;
    const double dk = k;
    return dk * ln2_high - ((half_square - (s * (half_square + r) + dk * ln2_low)) - f);
}

double fixed_hypot(double a, double b) noexcept {
    double large = std::fabs(a), small = std::fabs(b);
    if (large < small) std::swap(large, small);
    if (large == 0.0 || std::isinf(large)) return large;
    const double ratio = small / large;
    return large * std::sqrt(1.0 + ratio * ratio);
}

} // namespace kovalin
