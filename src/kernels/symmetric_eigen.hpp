// The eigendecomposition of a symmetric matrix, in a fixed order.
//
// Householder reduction to tridiagonal form, then the implicit QL method
// with shifts (the EISPACK routines tred2 and tql2, as the JAMA library
// restated them): O(n^3) with a small constant, so that it serves the
// population search's covariance up to d = 400, and every operation in an
// order fixed by n alone, so that the bits are the same on every machine
// (LAPACK's solvers block and thread differently by build).
#pragma once

#include <cstddef>
#include <span>

namespace kovalin {

// Decomposes the symmetric n x n `matrix` (row-major; only its lower
// triangle is read) as V diag(values) V^T: `values` ascending, `vectors`
// row-major with the eigenvectors as its columns (orthonormal). `work`
// holds n values. Returns false when the iteration does not converge (a
// matrix that is not finite).
[[nodiscard]] bool symmetric_eigen(std::span<const double> matrix, std::size_t n,
                                   std::span<double> vectors, std::span<double> values,
                                   std::span<double> work) noexcept;

} // namespace kovalin
