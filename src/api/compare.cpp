#include "api/compare.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "api/unlocked.hpp"
#include "kernels/allocation.hpp"
#include "kernels/compare.hpp"
#include "module/failure.hpp"
#include "module/interruption.hpp"
#include "module/numpy_api.hpp"

namespace kovalin::api {

using py::Ref;

namespace {

// A new C-contiguous float64 array of `dims`, which this module alone holds.
[[nodiscard]] Ref new_array(std::initializer_list<npy_intp> dims) {
    PyArray_Descr* descr = py::float64_descr();
    Py_INCREF(reinterpret_cast<PyObject*>(descr)); // the call takes this reference
    npy_intp shape[2] = {};
    std::size_t i = 0;
    for (const npy_intp d : dims)
        shape[i++] = d;
    Ref array = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, static_cast<int>(dims.size()),
                                                shape, nullptr, nullptr, 0, nullptr));
    if (!array) py::throw_fetched(); // MemoryError, as NumPy words it
    return array;
}

[[nodiscard]] double* data_of(const Ref& array) noexcept {
    return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

// The memory of a private C-contiguous float64 array of `ndim` dimensions.
struct Block {
    const double* data;
    std::size_t rows, cols;
};

[[nodiscard]] Block private_block(PyObject* object, int ndim, const char* name) {
    (void)py::float64_descr(); // the API table
    if (!PyArray_CheckExact(object) ||
        PyArray_NDIM(reinterpret_cast<PyArrayObject*>(object)) != ndim ||
        PyArray_TYPE(reinterpret_cast<PyArrayObject*>(object)) != NPY_DOUBLE ||
        !PyArray_ISCARRAY_RO(reinterpret_cast<PyArrayObject*>(object)) ||
        !PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(object)))
        py::throw_python(PyExc_TypeError, std::string(name) +
                                              " must be a C-contiguous float64 array of " +
                                              std::to_string(ndim) + " dimension(s)");
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const npy_intp* dims = PyArray_DIMS(array);
    return {static_cast<const double*>(PyArray_DATA(array)),
            ndim == 2 ? static_cast<std::size_t>(dims[0]) : 1,
            static_cast<std::size_t>(dims[ndim - 1])};
}

constexpr CallError nan_samples{CallError::Kind::value_error, "The samples hold a NaN."};
// The samples are finite (checked on the copies), so an infinite tail mean
// is a tail sum that overflowed.
constexpr CallError overflowing_samples{
    CallError::Kind::value_error,
    "The tail sums of the samples overflow float64: the CVaR of a candidate or of the "
    "incumbent is infinite."};

[[nodiscard]] bool all_finite(std::span<const double> values) noexcept {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

[[nodiscard]] Outcome<Ref> compare_body(PyObject* args) {
    PyObject *candidates_object, *incumbent_object;
    double alpha, eta;
    unsigned long long n_resamples, seed;
    int distribution, interruptible;
    if (!PyArg_ParseTuple(args, "OOddKKpp:compare", &candidates_object, &incumbent_object, &alpha,
                          &eta, &n_resamples, &seed, &distribution, &interruptible))
        py::throw_fetched();
    const Block candidates = private_block(candidates_object, 2, "candidates");
    const Block incumbent = private_block(incumbent_object, 1, "incumbent");
    if (incumbent.cols != candidates.cols || candidates.rows == 0 || candidates.cols == 0 ||
        n_resamples == 0 || !(eta >= 0.0 && eta <= 1.0))
        py::throw_python(PyExc_ValueError, "compare: arguments out of their domain");
    const std::size_t m = candidates.rows, n = candidates.cols;
    if (n_resamples >= most_floats / m)
        allocation_failed(exact_size(u128{m} * n_resamples * sizeof(double)),
                          std::to_string(m) + " x " + std::to_string(n_resamples) +
                              " bootstrap differences");

    Ref lci = new_array({static_cast<npy_intp>(m)});
    Ref cvar = new_array({static_cast<npy_intp>(m)});
    Ref incumbent_cvar = new_array({1});
    Ref differences_array;
    FloatArray differences_memory;
    double* differences;
    if (distribution) {
        differences_array =
            new_array({static_cast<npy_intp>(m), static_cast<npy_intp>(n_resamples)});
        differences = data_of(differences_array);
    } else {
        differences_memory = allocate_floats(m * n_resamples, [&] {
            return std::to_string(m * n_resamples) + " bootstrap differences";
        });
        differences = differences_memory.data();
    }
    const Candidates inputs{candidates.data, m, incumbent.data, n};
    const Comparisons out{std::span(differences, m * n_resamples), std::span(data_of(lci), m),
                          distribution != 0};
    const auto error = py::run_to_completion(unlocked_stop_check(interruptible != 0), [&] {
        return without_lock([&]() -> std::optional<CallError> {
            if (!lower_tail_cvar_rows(candidates.data, m, n, alpha, std::span(data_of(cvar), m)) ||
                !lower_tail_cvar_rows(incumbent.data, 1, n, alpha,
                                      std::span(data_of(incumbent_cvar), 1)))
                return nan_samples;
            if (!all_finite(std::span(data_of(cvar), m)) ||
                !all_finite(std::span(data_of(incumbent_cvar), 1)))
                return overflowing_samples;
            return compare_candidates(inputs, alpha, eta, n_resamples, seed, out);
        });
    });
    if (error) return *error;
    Ref incumbent_value = py::check_new(PyFloat_FromDouble(*data_of(incumbent_cvar)));
    PyObject* distribution_result = distribution ? differences_array.get() : Py_None;
    return py::check_new(
        Py_BuildValue("(OOOO)", lci.get(), distribution_result, cvar.get(), incumbent_value.get()));
}

[[nodiscard]] Outcome<Ref> cvar_rows_body(PyObject* args) {
    PyObject* samples_object;
    double alpha;
    int interruptible, release;
    if (!PyArg_ParseTuple(args, "Odpp:cvar_rows", &samples_object, &alpha, &interruptible,
                          &release))
        py::throw_fetched();
    const Block samples = private_block(samples_object, 2, "samples");
    if (samples.cols == 0) py::throw_python(PyExc_ValueError, "cvar_rows: empty rows");
    Ref result = new_array({static_cast<npy_intp>(samples.rows)});
    const auto rows = [&] {
        return lower_tail_cvar_rows(samples.data, samples.rows, samples.cols, alpha,
                                    std::span(data_of(result), samples.rows));
    };
    // Small work keeps the lock: releasing it would cost more than it lets
    // other threads do, and the samples then need no private copy.
    const bool clean = release ? py::run_to_completion(unlocked_stop_check(interruptible != 0),
                                                       [&] { return without_lock(rows); })
                               : py::run_to_completion(py::interrupt_occurred, rows);
    if (!clean) return Ref::borrow(Py_None);
    return result;
}

} // namespace

PyObject* compare(PyObject*, PyObject* args) {
    return py::guarded_call([&] { return compare_body(args); });
}

PyObject* cvar_rows(PyObject*, PyObject* args) {
    return py::guarded_call([&] { return cvar_rows_body(args); });
}

} // namespace kovalin::api
