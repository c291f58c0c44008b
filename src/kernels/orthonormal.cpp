#include "kernels/orthonormal.hpp"

#include <cmath>

namespace kovalin {
namespace {

[[nodiscard]] double dot(const double* a, const double* b, std::size_t d) noexcept {
    double sum = 0.0;
    for (std::size_t k = 0; k < d; ++k)
        sum += a[k] * b[k];
    return sum;
}

} // namespace

bool orthonormalise_rows(std::span<double> rows, std::size_t m, std::size_t d) noexcept {
    if (m > d || rows.size() != m * d) return false;
    for (std::size_t j = 0; j < m; ++j) {
        double* const v = rows.data() + j * d;
        const double original = std::sqrt(dot(v, v, d));
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t i = 0; i < j; ++i) {
                const double* const q = rows.data() + i * d;
                const double r = dot(q, v, d);
                for (std::size_t k = 0; k < d; ++k)
                    v[k] -= r * q[k];
            }
        }
        const double norm = std::sqrt(dot(v, v, d));
        // What is left of a row in the span of the others is rounding noise:
        // its direction would be arbitrary.
        if (!(norm > 1e-10 * original) || !std::isfinite(norm)) return false;
        for (std::size_t k = 0; k < d; ++k)
            v[k] /= norm;
    }
    return true;
}

} // namespace kovalin
