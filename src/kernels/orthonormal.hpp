// Orthonormal rows by modified Gram-Schmidt, in a fixed order of operations.
#pragma once

#include <cstddef>
#include <span>

namespace kovalin {

// Replaces the m rows of `rows` (row-major, m x d, m <= d) with orthonormal
// rows spanning the same nested subspaces: row j becomes the unit vector of
// the first j + 1 rows' span orthogonal to the rows before it, with a
// positive coefficient on the original row j (the Q of a QR with a positive
// diagonal). Each row is orthogonalised against the rows before it twice
// (once is not enough in floating point when the rows are nearly
// dependent), every dot product summed in index order, so that the bits are
// the same on every machine. Returns false, with `rows` partly written, when
// a row is (numerically) in the span of those before it or not finite.
[[nodiscard]] bool orthonormalise_rows(std::span<double> rows, std::size_t m,
                                       std::size_t d) noexcept;

} // namespace kovalin
