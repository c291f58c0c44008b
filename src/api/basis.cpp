/*
 * Orthonormalises the rows of a checked matrix in a fresh copy, so the caller's input is not
 * written, and turns dependent rows into a ValueError.
 */
#include "api/basis.hpp"

#include <algorithm>
#include <span>

#include "api/arrays.hpp"
#include "kernels/orthonormal.hpp"
#include "module/failure.hpp"

namespace kovalin::api {

using py::Ref;

Outcome<Ref> orthonormal_rows(const py::BoundArguments& bound) {
    const Block rows = private_block(bound[0], 2, "rows");
    const std::size_t m = rows.dims[1], d = rows.dims[2];
    // More than d vectors of length d cannot be independent, so they are refused before anything
    // is allocated.
    if (m > d) py::throw_python(PyExc_ValueError, "orthonormal_rows: more rows than columns");
    // Small work (m d^2 at most): it keeps the lock.
    Ref result = new_array({m, d});
    const std::span out(data_of(result), m * d);
    std::copy_n(rows.values(), m * d, out.begin());
    if (!orthonormalise_rows(out, m, d))
        py::throw_python(PyExc_ValueError, "orthonormal_rows: the rows are linearly dependent");
    return result;
}

} // namespace kovalin::api
