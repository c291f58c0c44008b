#include "kernels/symmetric_eigen.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/arrange.hpp"
#include "kernels/elementary.hpp"

namespace kovalin {
namespace {

// Iterations of the QL method per eigenvalue before giving up: it
// converges in two or three for a finite matrix.
constexpr int most_iterations = 60;

// Householder reduction of V (holding the matrix) to tridiagonal form: d
// the diagonal, e the subdiagonal in e[1..n-1]; V the transformation.
// V is held transposed (element (i, j) at v[j * n + i]): the loops below
// run down V's columns, which are then contiguous and vectorise; every
// element sees the same operations in the same order as in row-major form.
[[gnu::always_inline]] inline void tridiagonalise(double* v, std::size_t n, double* d,
                                                  double* e) noexcept {
    auto at = [v, n](std::size_t i, std::size_t j) -> double& { return v[j * n + i]; };
    for (std::size_t j = 0; j < n; ++j)
        d[j] = at(n - 1, j);
    for (std::size_t i = n - 1; i > 0; --i) {
        double scale = 0.0, h = 0.0;
        for (std::size_t k = 0; k < i; ++k)
            scale += std::fabs(d[k]);
        if (scale == 0.0) {
            e[i] = d[i - 1];
            for (std::size_t j = 0; j < i; ++j) {
                d[j] = at(i - 1, j);
                at(i, j) = 0.0;
                at(j, i) = 0.0;
            }
        } else {
            for (std::size_t k = 0; k < i; ++k) {
                d[k] /= scale;
                h += d[k] * d[k];
            }
            double f = d[i - 1];
            double g = std::sqrt(h);
            if (f > 0) g = -g;
            e[i] = scale * g;
            h -= f * g;
            d[i - 1] = f - g;
            for (std::size_t j = 0; j < i; ++j)
                e[j] = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                at(j, i) = f;
                g = e[j] + at(j, j) * f;
                const double* const column = &at(0, j);
                // Two loops: the sum g in order, the updates of e apart.
                for (std::size_t k = j + 1; k < i; ++k)
                    g += column[k] * d[k];
                for (std::size_t k = j + 1; k < i; ++k)
                    e[k] += column[k] * f;
                e[j] = g;
            }
            f = 0.0;
            for (std::size_t j = 0; j < i; ++j) {
                e[j] /= h;
                f += e[j] * d[j];
            }
            const double hh = f / (h + h);
            for (std::size_t j = 0; j < i; ++j)
                e[j] -= hh * d[j];
            for (std::size_t j = 0; j < i; ++j) {
                f = d[j];
                g = e[j];
                for (std::size_t k = j; k < i; ++k)
                    at(k, j) -= (f * e[k] + g * d[k]);
                d[j] = at(i - 1, j);
                at(i, j) = 0.0;
            }
        }
        d[i] = h;
    }
    // The transformations accumulated.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        at(n - 1, i) = at(i, i);
        at(i, i) = 1.0;
        const double h = d[i + 1];
        if (h != 0.0) {
            for (std::size_t k = 0; k <= i; ++k)
                d[k] = at(k, i + 1) / h;
            for (std::size_t j = 0; j <= i; ++j) {
                double g = 0.0;
                for (std::size_t k = 0; k <= i; ++k)
                    g += at(k, i + 1) * at(k, j);
                for (std::size_t k = 0; k <= i; ++k)
                    at(k, j) -= g * d[k];
            }
        }
        for (std::size_t k = 0; k <= i; ++k)
            at(k, i + 1) = 0.0;
    }
    for (std::size_t j = 0; j < n; ++j) {
        d[j] = at(n - 1, j);
        at(n - 1, j) = 0.0;
    }
    at(n - 1, n - 1) = 1.0;
    e[0] = 0.0;
}

// The implicit QL method on the tridiagonal (d, e), applied to V.
// V held transposed, as in tridiagonalise: a rotation of two columns runs
// over contiguous memory.
[[gnu::always_inline]] [[nodiscard]] inline bool diagonalise(double* v, std::size_t n, double* d,
                                                             double* e) noexcept {
    auto at = [v, n](std::size_t i, std::size_t j) -> double& { return v[j * n + i]; };
    for (std::size_t i = 1; i < n; ++i)
        e[i - 1] = e[i];
    e[n - 1] = 0.0;
    double f = 0.0, largest = 0.0;
    constexpr double eps = 0x1p-52;
    for (std::size_t l = 0; l < n; ++l) {
        largest = std::max(largest, std::fabs(d[l]) + std::fabs(e[l]));
        std::size_t m = l;
        while (m < n - 1 && !(std::fabs(e[m]) <= eps * largest))
            ++m;
        if (m > l) {
            int iterations = 0;
            do {
                if (++iterations > most_iterations) return false;
                double g = d[l];
                double p = (d[l + 1] - g) / (2.0 * e[l]);
                double r = fixed_hypot(p, 1.0);
                if (p < 0) r = -r;
                d[l] = e[l] / (p + r);
                d[l + 1] = e[l] * (p + r);
                const double dl1 = d[l + 1];
                double h = g - d[l];
                for (std::size_t i = l + 2; i < n; ++i)
                    d[i] -= h;
                f += h;
                p = d[m];
                double c = 1.0, c2 = 1.0, c3 = 1.0, s = 0.0, s2 = 0.0;
                const double el1 = e[l + 1];
                for (std::size_t i = m; i-- > l;) {
                    c3 = c2;
                    c2 = c;
                    s2 = s;
                    g = c * e[i];
                    h = c * p;
                    r = fixed_hypot(p, e[i]);
                    e[i + 1] = s * r;
                    s = e[i] / r;
                    c = p / r;
                    p = c * d[i] - s * g;
                    d[i + 1] = h + s * (c * g + s * d[i]);
                    double* const left = &at(0, i);
                    double* const right = &at(0, i + 1);
                    for (std::size_t k = 0; k < n; ++k) {
                        const double kept = right[k];
                        right[k] = s * left[k] + c * kept;
                        left[k] = c * left[k] - s * kept;
                    }
                }
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
            } while (std::fabs(e[l]) > eps * largest);
        }
        d[l] += f;
        e[l] = 0.0;
    }
    // Ascending, by selection: the columns move with their values.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        std::size_t k = i;
        double p = d[i];
        for (std::size_t j = i + 1; j < n; ++j) {
            if (d[j] < p) {
                k = j;
                p = d[j];
            }
        }
        if (k != i) {
            d[k] = d[i];
            d[i] = p;
            std::swap_ranges(&at(0, i), &at(0, i) + n, &at(0, k));
        }
    }
    // Back to row-major: the eigenvectors as V's columns.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            std::swap(v[i * n + j], v[j * n + i]);
    return true;
}

// Both steps, compiled twice: for any x86-64 and with AVX2's wider
// vectors, which the contiguous loops above fill. The same operations in
// the same order either way (no FMA: contraction is off), so the same bits.
[[nodiscard]] bool decompose_portable(double* v, std::size_t n, double* d, double* e) noexcept {
    tridiagonalise(v, n, d, e);
    return diagonalise(v, n, d, e);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] [[nodiscard]] bool decompose_avx2(double* v, std::size_t n, double* d,
                                                          double* e) noexcept {
    tridiagonalise(v, n, d, e);
    return diagonalise(v, n, d, e);
}
#endif

} // namespace

bool symmetric_eigen(std::span<const double> matrix, std::size_t n, std::span<double> vectors,
                     std::span<double> values, std::span<double> work) noexcept {
    if (n == 0 || matrix.size() != n * n || vectors.size() != n * n || values.size() != n ||
        work.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) {
            const double a = matrix[i * n + j];
            if (!std::isfinite(a)) return false;
            vectors[i * n + j] = a;
            vectors[j * n + i] = a;
        }
    }
#if defined(__x86_64__)
    if (arrange::partition_path() != arrange::Isa::scalar)
        return decompose_avx2(vectors.data(), n, values.data(), work.data());
#endif
    return decompose_portable(vectors.data(), n, values.data(), work.data());
}

} // namespace kovalin
