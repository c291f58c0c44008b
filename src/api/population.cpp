/*
 * Binds the steps of a CMA-ES search to Python without keeping any state between calls. The caller
 * passes the state in as arrays, cma_sample draws a generation from it, and cma_update returns the
 * next state once the caller has ranked the candidates. Shapes, ranges and the ranking are checked
 * here because the kernels receive bare spans. Inputs are not written: the update works on copies,
 * which become the results, and the generator's words come back in a new array.
 */
#include "api/population.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "api/arrays.hpp"
#include "kernels/allocation.hpp"
#include "kernels/cma.hpp"
#include "module/convert.hpp"
#include "module/failure.hpp"

namespace kovalin::api {

using py::Ref;

namespace {

// The most candidates and coordinates a state may have: their products
// stay far inside every size type, and no search needs more.
constexpr unsigned long long most_lambda = 1u << 20;
// At both limits lambda * d is 2^34 values and d * d is 2^28, so their sizes in bytes fit easily
// in 64 bits.
constexpr unsigned long long most_d = 1u << 14;

// Does not return, which its callers rely on: the code after a failed check would use the bad
// sizes.
[[noreturn]] void out_of_domain(const char* function) {
    py::throw_python(PyExc_ValueError, std::string(function) + ": arguments out of their domain");
}

// rows == 0 asks for a one-dimensional copy, not an empty one: (0, d) gives shape (d,) and (d, d)
// gives a square matrix.
[[nodiscard]] Ref copy_of(const Block& block, std::size_t rows, std::size_t columns) {
    Ref array = rows == 0 ? new_array({columns}) : new_array({rows, columns});
    std::copy_n(block.values(), (rows == 0 ? 1 : rows) * columns, data_of(array));
    return array;
}

// The state's arrays, checked against d = mean's length.
struct StateBlocks {
    // Borrows the caller's arrays, so it must not outlive the call's arguments.
    Block mean, B, D;
    std::size_t d;
};

[[nodiscard]] StateBlocks state_blocks(PyObject* mean, PyObject* B, PyObject* D,
                                       const char* function) {
    StateBlocks s{private_block(mean, 1, "mean"), private_block(B, 2, "B"),
                  private_block(D, 1, "D"), 0};
    s.d = s.mean.dims[2];
    // The length of mean decides: with 3 values, B must be 3 x 3 and D must hold 3.
    if (s.d == 0 || s.d > most_d || s.B.dims[1] != s.d || s.B.dims[2] != s.d || s.D.dims[2] != s.d)
        out_of_domain(function);
    return s;
}

// The parameters as the package keeps them, computed once per population
// (cma_parameters' values in one array): mu, mu_eff, c_sigma, d_sigma,
// c_c, c_1, c_mu, chi_n, the eigendecomposition's interval, then the lambda
// weights.
constexpr std::size_t packed_scalars = 9;

[[nodiscard]] CmaParameters unpacked(const Block& packed, std::size_t d, std::size_t lambda) {
    const double* v = packed.values();
    // The order of the tests matters. The length comes first so that nothing is read past the end,
    // and finiteness before the conversions to integers. With lambda = 6 the array must hold 15
    // values, and a mu of 3 passes while 3.5 or 7 is refused.
    if (packed.dims[2] != packed_scalars + lambda ||
        !std::all_of(v, v + packed_scalars + lambda, [](double x) { return std::isfinite(x); }) ||
        !(v[0] >= 1.0 && v[0] <= static_cast<double>(lambda) && v[0] == std::floor(v[0])) ||
        !(v[8] >= 1.0 && v[8] == std::floor(v[8])))
        out_of_domain("cma_update");
    // The values follow the member order of CmaParameters. The interval is capped at 2^62 because
    // converting a double beyond the integer's range is undefined.
    return {d,
            lambda,
            static_cast<std::size_t>(v[0]),
            v[1],
            v[2],
            v[3],
            v[4],
            v[5],
            v[6],
            v[7],
            static_cast<std::uint64_t>(std::min(v[8], 0x1p62))};
}

} // namespace

Outcome<Ref> cma_parameters(const py::BoundArguments& bound) {
    const std::uint64_t d = py::extract_unsigned(bound, 0), lambda = py::extract_unsigned(bound, 1);
    if (d == 0 || d > most_d || lambda < 2 || lambda > most_lambda) out_of_domain("cma_parameters");
    Ref weights = new_array({lambda});
    // The kovalin:: prefix is needed: the plain name would find the binding of the same name in
    // this namespace. The weights are written straight into the returned array.
    const CmaParameters p = kovalin::cma_parameters(d, lambda, std::span(data_of(weights), lambda));
    // K reads an unsigned long long from the variable arguments, hence the casts. The weights come
    // first in this tuple, but unpacked expects them after the nine scalars, so the caller has to
    // reorder them when packing.
    return py::check_new(Py_BuildValue("(OKdddddddK)", weights.get(),
                                       static_cast<unsigned long long>(p.mu), p.mu_eff, p.c_sigma,
                                       p.d_sigma, p.c_c, p.c_1, p.c_mu, p.chi_n,
                                       static_cast<unsigned long long>(p.eigen_interval)));
}

Outcome<Ref> cma_default_lambda(const py::BoundArguments& bound) {
    const std::uint64_t d = py::extract_unsigned(bound, 0);
    if (d == 0 || d > most_d) out_of_domain("cma_default_lambda");
    return py::check_new(PyLong_FromUnsignedLongLong(
        static_cast<unsigned long long>(kovalin::cma_default_lambda(d))));
}

Outcome<Ref> cma_sample(const py::BoundArguments& bound) {
    const double sigma = py::extract_float(bound, 1);
    const std::uint64_t lambda = py::extract_unsigned(bound, 5);
    const StateBlocks s = state_blocks(bound[0], bound[2], bound[3], "cma_sample");
    const Block words = private_block(bound[4], 1, "generator", NPY_UINT64);
    // The length is tested before w[3] is read below. Unlike cma_parameters, a lambda of 1 is
    // accepted.
    if (words.dims[2] != 4 || lambda == 0 || lambda > most_lambda) out_of_domain("cma_sample");
    const auto* w = static_cast<const std::uint64_t*>(words.data);
    if ((w[3] & 1) == 0) out_of_domain("cma_sample"); // no PCG64 stream has an even increment
    // High word first: the words 1 and 2 make 2^64 + 2. Each high word is widened before the
    // shift, since shifting a 64-bit value by 64 is undefined.
    Pcg64 generator = Pcg64::with_state((u128{w[0]} << 64) | w[1], (u128{w[2]} << 64) | w[3]);
    const std::size_t d = s.d;
    Ref z = new_array({lambda, d}), x = new_array({lambda, d});
    // cma_sample reads the state's mean, sigma, B and D only.
    const CmaState state{std::span(const_cast<double*>(s.mean.values()), d),
                         sigma,
                         {},
                         std::span(const_cast<double*>(s.B.values()), d * d),
                         std::span(const_cast<double*>(s.D.values()), d),
                         {},
                         {}};
    NormalDraws normals(generator);
    FloatArray columns = allocate_floats(d * d, [] { return std::string("B's columns"); });
    kovalin::cma_sample(normals, state, lambda, std::span(data_of(z), lambda * d),
                        std::span(data_of(x), lambda * d), columns.span());
    npy_intp four = 4;
    Ref after = Ref::steal(PyArray_SimpleNew(1, &four, NPY_UINT64));
    if (!after) py::throw_fetched();
    auto* out =
        static_cast<std::uint64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(after.get())));
    // Read after the sampling, in the order the generator argument uses, so the caller can pass
    // this array to the next call and continue the stream.
    out[0] = static_cast<std::uint64_t>(generator.state() >> 64);
    out[1] = static_cast<std::uint64_t>(generator.state());
    out[2] = static_cast<std::uint64_t>(generator.increment() >> 64);
    out[3] = static_cast<std::uint64_t>(generator.increment());
    return py::check_new(Py_BuildValue("(OOO)", z.get(), x.get(), after.get()));
}

Outcome<Ref> cma_update(const py::BoundArguments& bound) {
    const double sigma = py::extract_float(bound, 1);
    const std::uint64_t generation = py::extract_unsigned(bound, 9);
    const bool decompose = truth(bound, 10);
    const Block packed = private_block(bound[11], 1, "parameters");
    const StateBlocks s = state_blocks(bound[0], bound[3], bound[4], "cma_update");
    const std::size_t d = s.d;
    const Block C = private_block(bound[2], 2, "C"), ps = private_block(bound[5], 1, "p_sigma"),
                pc = private_block(bound[6], 1, "p_c"), z = private_block(bound[7], 2, "z"),
                order_block = private_block(bound[8], 1, "order", NPY_UINT64);
    const std::size_t lambda = z.dims[1];
    // Everything is measured against d and lambda, as the spans built below take their lengths
    // from these two. The test on sigma is negated so that a NaN is refused.
    if (C.dims[1] != d || C.dims[2] != d || ps.dims[2] != d || pc.dims[2] != d || z.dims[2] != d ||
        lambda < 2 || lambda > most_lambda || order_block.dims[2] != lambda || !(sigma > 0.0))
        out_of_domain("cma_update");
    // A permutation: every index once, so that no row is read out of range.
    const auto* order_words = static_cast<const std::uint64_t*>(order_block.data);
    FloatArray seen = allocate_floats(lambda, [] { return std::string("the ranking's check"); });
    std::fill_n(seen.data(), lambda, 0.0);
    for (std::size_t i = 0; i < lambda; ++i) {
        // The range test comes first, so seen is not read out of bounds. For lambda = 3 the order
        // {2, 0, 2} fails at its last entry, whose flag is already 1. With lambda entries in range
        // and no repeat, every row occurs once.
        if (order_words[i] >= lambda || seen.data()[order_words[i]] != 0.0)
            py::throw_python(PyExc_ValueError, "cma_update: order is not a permutation");
        seen.data()[order_words[i]] = 1.0;
    }
    const std::span order(reinterpret_cast<const std::size_t*>(order_words), lambda);
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));

    // The kernel updates the state in place, so it gets copies, and a failure later on leaves the
    // caller's state as it was.
    Ref mean = copy_of(s.mean, 0, d), C_new = copy_of(C, d, d), B = copy_of(s.B, d, d),
        D = copy_of(s.D, 0, d), p_sigma = copy_of(ps, 0, d), p_c = copy_of(pc, 0, d);
    // The spans look into the new arrays, so what the kernel writes is already in the results.
    // sigma is held by value and has to be read back from state.
    CmaState state{std::span(data_of(mean), d),      sigma,
                   std::span(data_of(C_new), d * d), std::span(data_of(B), d * d),
                   std::span(data_of(D), d),         std::span(data_of(p_sigma), d),
                   std::span(data_of(p_c), d)};
    const CmaParameters p = unpacked(packed, d, lambda);
    const std::span weights(packed.values() + packed_scalars, lambda);
    const std::size_t work_size = cma_update_work(d, lambda);
    FloatArray work = allocate_floats(work_size, [] { return std::string("the update's rows"); });
    kovalin::cma_update(p, weights, state, std::span(z.values(), lambda * d), order, generation,
                        work.span());
    // sigma is tested first, and the decomposition runs only when asked for. Without it B and D
    // are returned as copied, still belonging to an earlier C. The update is finished by then, so
    // the first d values of its work space can be reused.
    if (!std::isfinite(state.sigma) || !(state.sigma > 0.0) ||
        (decompose && !cma_decompose(state, work.span().first(d))))
        py::throw_python(PyExc_ValueError,
                         "cma_update: the covariance or the step size is no longer finite and "
                         "positive");
    return py::check_new(Py_BuildValue("(OdOOOOO)", mean.get(), state.sigma, C_new.get(), B.get(),
                                       D.get(), p_sigma.get(), p_c.get()));
}

} // namespace kovalin::api
