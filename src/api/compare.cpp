/*
 * Computes bootstrap comparisons of candidates with incumbents, and tail means of rows of samples.
 * Both bodies parse their tuple, view the inputs as Blocks and allocate the result arrays while
 * the interpreter lock is held, then compute straight into that memory. The comparisons run with
 * the lock released, where errors travel as CallError values, and the result tuple is built once
 * the lock is held again. The inputs and results are reached through plain pointers meanwhile, so
 * their owners must outlive the computation.
 */
#include "api/compare.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

#include "api/arrays.hpp"
#include "api/unlocked.hpp"
#include "kernels/allocation.hpp"
#include "kernels/compare.hpp"
#include "module/failure.hpp"
#include "module/interruption.hpp"
#include "module/numpy_api.hpp"

namespace kovalin::api {

using py::Ref;

namespace {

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

// Without the distribution, the groups whose differences fit in 32 MiB (one
// at least) share a job: small groups fill the pool together, and a large
// group needs no more memory than it would alone.
[[nodiscard]] std::size_t groups_at_once(std::size_t groups, std::size_t block) noexcept {
    // 2^22 doubles of 8 bytes make the 32 MiB. With 10 candidates and 10000 resamples a block is
    // 100000 floats, so 41 groups share a job; a block above 2^22 divides to 0 and is raised to 1.
    // Both arguments must be at least 1, or the division and the clamp have no meaning.
    constexpr std::size_t shared_floats = std::size_t{1} << 22;
    return std::clamp<std::size_t>(shared_floats / block, 1, groups);
}

// compare's results, one block each for all groups, group after group.
struct GroupResults {
    Ref lci, uci, standard_error, cvar, incumbent_cvar, differences_array;
    FloatArray differences_memory;
    // Points into differences_array when the distribution is wanted, otherwise into
    // differences_memory, which is scratch space that is not returned.
    double* differences = nullptr;
};

[[nodiscard]] GroupResults new_results(std::size_t groups, std::size_t m, std::size_t resamples,
                                       bool distribution) {
    GroupResults r{new_array({groups, m}),
                   new_array({groups, m}),
                   new_array({groups, m}),
                   new_array({groups, m}),
                   new_array({groups}),
                   Ref(),
                   FloatArray()};
    if (distribution) {
        r.differences_array = new_array({groups, m, resamples});
        r.differences = data_of(r.differences_array);
    } else {
        // A few groups' blocks at a time, reused batch after batch.
        const std::size_t floats = groups_at_once(groups, m * resamples) * m * resamples;
        // The size must match the batch that compare_body works out with the same groups_at_once
        // call, since each batch writes its differences from the start of this memory.
        r.differences_memory = allocate_floats(
            floats, [&] { return std::to_string(floats) + " bootstrap differences"; });
        r.differences = r.differences_memory.data();
    }
    return r;
}

[[nodiscard]] Outcome<Ref> compare_body(PyObject* args) {
    PyObject *candidates_object, *incumbent_object, *seeds_object;
    double alpha, eta;
    unsigned long long n_resamples;
    int distribution, interruptible;
    if (!PyArg_ParseTuple(args, "OOddKOpp:compare", &candidates_object, &incumbent_object, &alpha,
                          &eta, &n_resamples, &seeds_object, &distribution, &interruptible))
        py::throw_fetched();
    const Block candidates = private_block(candidates_object, 3, "candidates");
    const Block incumbents = private_block(incumbent_object, 2, "incumbents");
    const Block seed_block = private_block(seeds_object, 1, "seeds", NPY_UINT64);
    const std::size_t groups = candidates.dims[0], m = candidates.dims[1], n = candidates.dims[2];
    // The padding in front puts the incumbents' (G, n) in dims[1] and dims[2], and the number of
    // seeds in dims[2]. The zero checks must come before groups_at_once, which divides by the
    // block. Writing the eta test as a negated range also rejects NaN.
    if (incumbents.dims[1] != groups || seed_block.dims[2] != groups || incumbents.dims[2] != n ||
        groups == 0 || m == 0 || n == 0 || n_resamples == 0 || !(eta >= 0.0 && eta <= 1.0))
        py::throw_python(PyExc_ValueError, "compare: arguments out of their domain");
    const auto* const seeds = static_cast<const std::uint64_t*>(seed_block.data);
    // The product is widened to 128 bits before the first multiplication, so huge counts cannot
    // wrap round to a small size. Without the distribution one group is counted, the least a batch
    // can hold.
    const u128 stored = u128{distribution ? groups : 1} * m * n_resamples;
    if (stored >= most_floats)
        allocation_failed(exact_size(stored * sizeof(double)), std::to_string(m) + " x " +
                                                                   std::to_string(n_resamples) +
                                                                   " bootstrap differences");

    // All Python objects are created here, before the lock is released; the code below only fills
    // their memory.
    GroupResults r = new_results(groups, m, n_resamples, distribution != 0);
    const std::size_t block = m * n_resamples;
    const auto error = py::run_to_completion(unlocked_stop_check(interruptible != 0), [&] {
        return without_lock([&]() -> std::optional<CallError> {
            const std::span cvar(data_of(r.cvar), groups * m);
            const std::span incumbent_cvar(data_of(r.incumbent_cvar), groups);
            // A false return reports a NaN. The tail means are computed first, so bad samples are
            // refused before any bootstrap work.
            if (!lower_tail_cvar_rows(candidates.values(), groups * m, n, alpha, cvar) ||
                !lower_tail_cvar_rows(incumbents.values(), groups, n, alpha, incumbent_cvar))
                return nan_samples;
            if (!all_finite(cvar) || !all_finite(incumbent_cvar)) return overflowing_samples;
            const std::size_t batch = distribution ? groups : groups_at_once(groups, block);
            // With the distribution the batch is every group and the loop runs once. Otherwise 100
            // groups in batches of 41 run as 41, 41 and 18, each overwriting the differences of
            // the batch before.
            for (std::size_t g = 0; g < groups; g += batch) {
                const std::size_t count = std::min(batch, groups - g);
                const CandidateGroups inputs{candidates.values() + g * m * n, count, m,
                                             incumbents.values() + g * n,     n,     seeds + g};
                // Picks this batch's part of a (G, m) result: rows g to g + count, m values each.
                const auto rows = [&](const Ref& array) {
                    return std::span(data_of(array) + g * m, count * m);
                };
                const Comparisons out{
                    std::span(r.differences + (distribution ? g * block : 0), count * block),
                    rows(r.lci), rows(r.uci), rows(r.standard_error), distribution != 0};
                if (auto failed = compare_groups(inputs, alpha, eta, n_resamples, out))
                    return failed;
            }
            return std::nullopt;
        });
    });
    if (error) return *error;
    PyObject* differences = distribution ? r.differences_array.get() : Py_None;
    // The O format takes its own reference to each object, so the tuple keeps the arrays alive
    // when `r` is destroyed.
    return py::check_new(Py_BuildValue("(OOOOOO)", r.lci.get(), r.uci.get(), r.standard_error.get(),
                                       differences, r.cvar.get(), r.incumbent_cvar.get()));
}

[[nodiscard]] Outcome<Ref> cvar_rows_body(PyObject* args) {
    PyObject* samples_object;
    double alpha;
    int interruptible, release;
    if (!PyArg_ParseTuple(args, "Odpp:cvar_rows", &samples_object, &alpha, &interruptible,
                          &release))
        py::throw_fetched();
    const Block samples = private_block(samples_object, 2, "samples");
    const std::size_t count = samples.dims[1], n = samples.dims[2];
    if (n == 0) py::throw_python(PyExc_ValueError, "cvar_rows: empty rows");
    Ref result = new_array({count});
    // The same computation serves both lock modes. `interruptible` matters only when the lock is
    // released; with the lock held the stop check is py::interrupt_occurred either way.
    const auto rows = [&] {
        return lower_tail_cvar_rows(samples.values(), count, n, alpha,
                                    std::span(data_of(result), count));
    };
    // Small work keeps the lock: releasing it would cost more than it lets
    // other threads do, and the samples then need no private copy.
    const bool clean = release ? py::run_to_completion(unlocked_stop_check(interruptible != 0),
                                                       [&] { return without_lock(rows); })
                               : py::run_to_completion(py::interrupt_occurred, rows);
    // The partly filled `result` is dropped here, and None tells the caller of the NaN.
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
