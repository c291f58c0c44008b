/*
 * Copies a matrix of rows into a new array and orthonormalises the copy in place, so the input is
 * left unchanged. Failures are thrown inside the body and pass through guarded_call.
 */
#include "api/basis.hpp"

#include <algorithm>
#include <span>

#include "api/arrays.hpp"
#include "kernels/orthonormal.hpp"
#include "module/failure.hpp"

namespace kovalin::api {

using py::Ref;

namespace {

[[nodiscard]] Outcome<Ref> orthonormal_rows_body(PyObject* rows_object) {
    const Block rows = private_block(rows_object, 2, "rows");
    const std::size_t m = rows.dims[1], d = rows.dims[2];
    if (m > d) py::throw_python(PyExc_ValueError, "orthonormal_rows: more rows than columns");
    // Small work (m d^2 at most): it keeps the lock.
    Ref result = new_array({m, d});
    const std::span out(data_of(result), m * d);
    std::copy_n(rows.values(), m * d, out.begin());
    // False means dependent rows; the half-worked copy is then released with `result` and never
    // returned.
    if (!orthonormalise_rows(out, m, d))
        py::throw_python(PyExc_ValueError, "orthonormal_rows: the rows are linearly dependent");
    return result;
}

} // namespace

PyObject* orthonormal_rows(PyObject*, PyObject* rows) {
    return py::guarded_call([&] { return orthonormal_rows_body(rows); });
}

} // namespace kovalin::api
