/*
 * Computes bootstrap comparisons and tail means over blocks of samples and hands them back as
 * tuples of new arrays. compare and risk_limits both check their arguments, then go through
 * compared, which allocates the results under the interpreter lock, releases it, and lets the
 * kernels fill them batch by batch. cvar_rows has its own shorter path and may keep the lock. Bad
 * arguments throw at once, while errors found in the unlocked part come back as CallError values
 * inside an Outcome.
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
#include "module/convert.hpp"
#include "module/failure.hpp"
#include "module/interruption.hpp"
#include "module/numpy_api.hpp"

namespace kovalin::api {

using py::Ref;

namespace {

// A plain constant, because it is returned from code running without the interpreter lock, where
// no Python exception may be raised.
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
    // 2^22 doubles of 8 bytes are the 32 MiB. With 100 groups and a block of 100,000 differences,
    // 41 groups share a job; a block of 5,000,000 divides to 0 and is raised to 1. Both arguments
    // must be at least 1, since block is a divisor and groups the upper bound of the clamp;
    // compared checks this first.
    constexpr std::size_t shared_floats = std::size_t{1} << 22;
    return std::clamp<std::size_t>(shared_floats / block, 1, groups);
}

// compare's results, one block each for all groups, group after group.
struct GroupResults {
    // differences points into whichever of differences_array and differences_memory was filled, so
    // it is good only while this struct owns that memory. In the second case it is scratch that
    // later batches overwrite, not a result to return.
    Ref lci, uci, standard_error, cvar, incumbent_cvar, differences_array;
    FloatArray differences_memory;
    double* differences = nullptr;
};

// Creates NumPy arrays, so it must run while the interpreter lock is held, before the kernels
// start.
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
        r.differences_memory = allocate_floats(
            floats, [&] { return std::to_string(floats) + " bootstrap differences"; });
        r.differences = r.differences_memory.data();
    }
    return r;
}

// The inputs of a comparison: groups of m candidates of n values, one
// incumbent and one seed a group, all private, C-contiguous and finite.
struct Groups {
    // Borrowed pointers without lengths of their own: candidate c of group g starts at candidates
    // + (g * m + c) * n, and the incumbent of g at incumbents + g * n. Whoever fills this in must
    // have matched the shapes.
    const double* candidates;
    const double* incumbents;
    const std::uint64_t* seeds;
    std::size_t groups, m, n;
};

// Shared by compare and risk_limits. Domain and size errors throw while the lock is held; a NaN,
// an overflow or a kernel failure is returned instead, and the partly filled results are then
// dropped.
[[nodiscard]] Outcome<GroupResults> compared(const Groups& in, double alpha, double eta,
                                             std::uint64_t n_resamples, bool distribution,
                                             bool interruptible) {
    const std::size_t groups = in.groups, m = in.m, n = in.n;
    // The test on eta is negated so that a NaN fails it too. The zero tests also keep
    // groups_at_once from dividing by zero.
    if (groups == 0 || m == 0 || n == 0 || n_resamples == 0 || !(eta >= 0.0 && eta <= 1.0))
        py::throw_python(PyExc_ValueError, "compare: arguments out of their domain");
    // Multiplied in 128 bits because a 64-bit product could wrap to a small number and pass the
    // limit. Without the distribution one group is enough to test, since the scratch never exceeds
    // the larger of 2^22 values and one group's block.
    const u128 stored = u128{distribution ? groups : 1} * m * n_resamples;
    if (stored >= most_floats)
        allocation_failed(exact_size(stored * sizeof(double)), std::to_string(m) + " x " +
                                                                   std::to_string(n_resamples) +
                                                                   " bootstrap differences");
    GroupResults r = new_results(groups, m, n_resamples, distribution);
    const std::size_t block = m * n_resamples;
    const auto error = py::run_to_completion(unlocked_stop_check(interruptible), [&] {
        return without_lock([&]() -> std::optional<CallError> {
            const std::span cvar(data_of(r.cvar), groups * m);
            const std::span incumbent_cvar(data_of(r.incumbent_cvar), groups);
            // The candidates of all groups are taken as one run of groups * m rows. Doing the tail
            // means first means that a NaN or an overflow is found before time goes into
            // resampling.
            if (!lower_tail_cvar_rows(in.candidates, groups * m, n, alpha, cvar) ||
                !lower_tail_cvar_rows(in.incumbents, groups, n, alpha, incumbent_cvar))
                return nan_samples;
            if (!all_finite(cvar) || !all_finite(incumbent_cvar)) return overflowing_samples;
            const std::size_t batch = distribution ? groups : groups_at_once(groups, block);
            // With 100 groups and a batch of 41 the counts are 41, 41 and 18. With the
            // distribution the batch is all the groups and the body runs once.
            for (std::size_t g = 0; g < groups; g += batch) {
                const std::size_t count = std::min(batch, groups - g);
                const CandidateGroups inputs{in.candidates + g * m * n, count, m,
                                             in.incumbents + g * n,     n,     in.seeds + g};
                // Reads g and count by reference, so it gives the current batch's rows of a
                // (groups, m) result.
                const auto rows = [&](const Ref& array) {
                    return std::span(data_of(array) + g * m, count * m);
                };
                // Without the distribution the differences start at offset 0 in every batch,
                // reusing the scratch; lci, uci and standard_error move on with g and are kept.
                const Comparisons out{
                    std::span(r.differences + (distribution ? g * block : 0), count * block),
                    rows(r.lci), rows(r.uci), rows(r.standard_error), distribution};
                // The first failing batch ends the loop, and later groups are not computed.
                if (auto failed = compare_groups(inputs, alpha, eta, n_resamples, out))
                    return failed;
            }
            return std::nullopt;
        });
    });
    if (error) return *error;
    return r;
}

// The kernel gets the seeds as a bare pointer, so this is where their number is matched to the
// groups.
[[nodiscard]] const std::uint64_t* seeds_of(const Block& block, std::size_t groups) {
    if (block.dims[2] != groups)
        py::throw_python(PyExc_ValueError, "compare: arguments out of their domain");
    return static_cast<const std::uint64_t*>(block.data);
}

} // namespace

Outcome<Ref> compare(const py::BoundArguments& bound) {
    const Block candidates = private_block(bound[0], 3, "candidates");
    const Block incumbents = private_block(bound[1], 2, "incumbents");
    const double alpha = py::extract_float(bound, 2), eta = py::extract_float(bound, 3);
    const std::uint64_t n_resamples = py::extract_unsigned(bound, 4);
    const Block seed_block = private_block(bound[5], 1, "seeds", NPY_UINT64);
    const bool distribution = truth(bound, 6), interruptible = truth(bound, 7);
    const std::size_t groups = candidates.dims[0], m = candidates.dims[1], n = candidates.dims[2];
    // The candidates' shape sets groups and n; a smaller incumbents array would be read past its
    // end.
    if (incumbents.dims[1] != groups || incumbents.dims[2] != n)
        py::throw_python(PyExc_ValueError, "compare: arguments out of their domain");
    auto done = compared(
        {candidates.values(), incumbents.values(), seeds_of(seed_block, groups), groups, m, n},
        alpha, eta, n_resamples, distribution, interruptible);
    if (!done.ok()) return done.error();
    GroupResults& r = done.value();
    PyObject* differences = distribution ? r.differences_array.get() : Py_None;
    // The O format takes its own reference to each array, so the tuple keeps them alive after r
    // releases its own.
    return py::check_new(Py_BuildValue("(OOOOOO)", r.lci.get(), r.uci.get(), r.standard_error.get(),
                                       differences, r.cvar.get(), r.incumbent_cvar.get()));
}

// Treats each row as a group with one candidate of zeros and the negated row as incumbent. For f =
// {1, 2, 3, 4} and a tail of one half, the lower tail of -f averages -3.5, and 0 - (-3.5) = 3.5 is
// the mean of the two largest values.
Outcome<Ref> risk_limits(const py::BoundArguments& bound) {
    const Block samples = private_block(bound[0], 2, "samples");
    const double alpha = py::extract_float(bound, 1), level = py::extract_float(bound, 2);
    const std::uint64_t n_resamples = py::extract_unsigned(bound, 3);
    const Block seed_block = private_block(bound[4], 1, "seeds", NPY_UINT64);
    const bool interruptible = truth(bound, 5);
    const std::size_t groups = samples.dims[1], n = samples.dims[2];
    // The upper tail of f is the lower tail of -f; a zero candidate beside it
    // gives the risk from the same replicates: 0 - CVaR(-f) = CVaR(f).
    const std::size_t values = groups * n;
    FloatArray losses = allocate_floats(values, [] { return std::string("the negated samples"); });
    FloatArray zeros = allocate_floats(values, [] { return std::string("the zero candidates"); });
    for (std::size_t i = 0; i < values; ++i) {
        losses.data()[i] = -samples.values()[i];
        zeros.data()[i] = 0.0;
    }
    auto done = compared({zeros.data(), losses.data(), seeds_of(seed_block, groups), groups, 1, n},
                         alpha, level, n_resamples, false, interruptible);
    if (!done.ok()) return done.error();
    GroupResults& r = done.value();
    Ref estimate = new_array({groups});
    // One index serves both arrays because m is 1 here.
    for (std::size_t g = 0; g < groups; ++g)
        data_of(estimate)[g] = data_of(r.cvar)[g] - data_of(r.incumbent_cvar)[g];
    // lci and uci have shape (groups, 1); copying them gives the one-dimensional results that
    // match estimate.
    Ref lower = new_array({groups}), upper = new_array({groups});
    std::copy_n(data_of(r.lci), groups, data_of(lower));
    std::copy_n(data_of(r.uci), groups, data_of(upper));
    return py::check_new(Py_BuildValue("(OOO)", estimate.get(), lower.get(), upper.get()));
}

Outcome<Ref> cvar_rows(const py::BoundArguments& bound) {
    const Block samples = private_block(bound[0], 2, "samples");
    const double alpha = py::extract_float(bound, 1);
    const bool interruptible = truth(bound, 2), release = truth(bound, 3);
    const std::optional<std::uint64_t> split = py::extract_optional_unsigned(bound, 4);
    const std::size_t count = samples.dims[1], n = samples.dims[2];
    // Both halves need a value: with n = 10 a split may be 1 to 9.
    if (n == 0 || (split && (*split == 0 || *split >= n)))
        py::throw_python(PyExc_ValueError, "cvar_rows: empty rows or halves");
    Ref result = new_array({count});
    // Without a split these stay empty, and the code below must not ask for their data.
    Ref first = split ? new_array({count}) : Ref(), second = split ? new_array({count}) : Ref();
    const auto rows = [&] {
        const bool whole = lower_tail_cvar_rows(samples.values(), count, n, alpha,
                                                std::span(data_of(result), count));
        // A NaN found in the whole rows skips the halves.
        return whole &&
               (!split || lower_tail_cvar_row_halves(samples.values(), count, n, *split, alpha,
                                                     std::span(data_of(first), count),
                                                     std::span(data_of(second), count)));
    };
    // Small work keeps the lock: releasing it would cost more than it lets
    // other threads do, and the samples then need no private copy.
    const bool clean = release ? py::run_to_completion(unlocked_stop_check(interruptible),
                                                       [&] { return without_lock(rows); })
                               : py::run_to_completion(py::interrupt_occurred, rows);
    // One NaN in any row makes the whole answer None, including rows already computed.
    if (!clean) return Ref::borrow(Py_None);
    if (!split) return result;
    return py::check_new(Py_BuildValue("(OOO)", result.get(), first.get(), second.get()));
}

} // namespace kovalin::api
