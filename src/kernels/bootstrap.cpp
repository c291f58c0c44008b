/*
 * Estimates a percentile of the difference between two tail means by drawing positions again and
 * again from paired samples. The entry point checks both views, fixes the tail count and base seed
 * once, and fills one difference per replicate on the worker pool. A replicate has its own
 * generator and scratch memory, so its value does not depend on how the pool splits the work.
 * Inputs are read in place or from an interleaved copy, through two small types with one
 * interface. The differences must be sorted before the percentile, which interpolates between
 * neighbours.
 */
#include "kernels/bootstrap.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "kernels/allocation.hpp"
#include "kernels/index_draws.hpp"
#include "kernels/sort.hpp"
#include "kernels/stop_points.hpp"
#include "kernels/tail.hpp"
#include "parallel/pool.hpp"

namespace kovalin {
namespace {

constexpr std::uint64_t default_seed = 42;

// Inputs from this length on no longer fit the caches with their resamples:
// a replicate then reads the pairs from one interleaved copy, so that a
// drawn index costs one cache miss instead of two, and fetches a batch's
// pairs ahead of the gather (interleaving alone was slower than two arrays).
constexpr std::size_t interleave_from = std::size_t{1} << 15;

// The two inputs as the caller gave them.
struct SeparateInputs {
    DoubleRun c, p;
    [[nodiscard]] double candidate(std::uint64_t i) const noexcept { return c[i]; }
    [[nodiscard]] double incumbent(std::uint64_t i) const noexcept { return p[i]; }
    void prefetch(std::uint64_t) const noexcept {}
};

// (c[i], p[i]) at pairs[2 i], pairs[2 i + 1].
struct InterleavedInputs {
    const double* pairs;
    [[nodiscard]] double candidate(std::uint64_t i) const noexcept { return pairs[2 * i]; }
    [[nodiscard]] double incumbent(std::uint64_t i) const noexcept { return pairs[2 * i + 1]; }
    void prefetch(std::uint64_t i) const noexcept { __builtin_prefetch(pairs + 2 * i); }
};

template <class Inputs>
[[nodiscard]] double resampled_difference(const Inputs& inputs, std::size_t n, std::uint64_t k,
                                          std::uint64_t replicate_seed) {
    // Both resamples in one allocation of 16n bytes, made before the draws.
    const auto resamples = allocate_floats(
        2 * n, [] { return std::string("the resamples of a bootstrap replicate"); });
    double* const c = resamples.data();
    double* const p = c + n;
    IndexDraws draws(Pcg64::with_seed(replicate_seed), n);
    std::uint64_t indices[IndexDraws::batch];
    std::uint64_t nan_c = 0, nan_p = 0;
    // j advances by whole batches and can step past next_look, hence the >= test. The first look
    // for an interrupt comes after gather_stop_span values, so short inputs never pay for one.
    for (std::size_t j = 0, next_look = gather_stop_span; j < n;) {
        if (j >= next_look) [[unlikely]] {
            stop_if_requested();
            next_look += gather_stop_span;
        }
        // The returned count is clipped to the n - j places left, so the last batch cannot write
        // past c[n - 1] into p, or past the end of p.
        const std::size_t take =
            std::min<std::size_t>(draws.next(indices, IndexDraws::words_for(n - j)), n - j);
        for (std::size_t t = 0; t < take; ++t)
            inputs.prefetch(indices[t]);
        for (std::size_t t = 0; t < take; ++t, ++j) {
            // One index reads both inputs, which keeps the samples paired.
            const double x = inputs.candidate(indices[t]);
            const double y = inputs.incumbent(indices[t]);
            c[j] = x;
            p[j] = y;
            // Only a NaN differs from itself. Collecting the flags with |= keeps the gather loop
            // free of branches.
            nan_c |= (x != x);
            nan_p |= (y != y);
        }
    }
    const double m_c = tail_mean(std::span(c, n), k, nan_c != 0);
    const double m_p = tail_mean(std::span(p, n), k, nan_p != 0);
    return m_c - m_p;
}

} // namespace

// The length comes from z_c alone, so z_cprime must hold at least as many values; the bootstrap
// checks that before it calls.
double replicate_difference(DoubleRun z_c, DoubleRun z_cprime, std::uint64_t k,
                            std::uint64_t replicate_seed) {
    return resampled_difference(SeparateInputs{z_c, z_cprime}, z_c.size(), k, replicate_seed);
}

double percentile(std::span<const double> d, double eta) {
    const std::uint64_t length = d.size();
    // For 1000 differences and eta 0.05, t is 999 * 0.05 = 49.95, so lo is 49, hi is 50, w is 0.95
    // and the result is 0.95 d[50] + 0.05 d[49].
    const double t = static_cast<double>(length - 1) * eta; // length - 1 wraps for 0
    const double f = std::floor(t);
    const double c = std::ceil(t);
    const std::uint64_t lo = saturate_to_u64(f);
    const std::uint64_t hi = saturate_to_u64(c);
    // For an empty d every position is out of range, so that case raises here instead of reading
    // d[0]. lo is tested first and is the one named when both are outside.
    for (const std::uint64_t position : {lo, hi})
        if (position >= length)
            Fault::raise("percentile position " + std::to_string(position) +
                         " is out of range for " + std::to_string(length) +
                         " bootstrap differences");
    const double w = t - f;
    const double upper = w * d[hi];
    const double lower = (1.0 - w) * d[lo];
    return upper + lower;
}

Outcome<BootstrapResult> paired_percentile_bootstrap(const VectorView& z_c,
                                                     const VectorView& z_cprime, double alpha,
                                                     double eta, std::uint64_t n_bootstrap,
                                                     std::optional<std::uint64_t> seed) {
    auto run_c = z_c.contiguous_slice();
    if (!run_c.ok()) return run_c.error();
    auto run_p = z_cprime.contiguous_slice();
    if (!run_p.ok()) return run_p.error();
    const auto c = run_c.value();
    const auto p = run_p.value();
    if (p.size() != c.size())
        return CallError{CallError::Kind::value_error,
                         "z_c and z_cprime must have the same length."};
    // Every replicate shares this k, because each resample is as long as the inputs.
    const std::uint64_t k = tail_count(alpha, c.size());
    const std::uint64_t base = seed.value_or(default_seed);

    if (n_bootstrap >= most_floats)
        Fault::raise("capacity overflow: " + std::to_string(n_bootstrap) +
                     " bootstrap differences cannot be stored");
    auto differences = allocate_floats(
        n_bootstrap, [&] { return std::to_string(n_bootstrap) + " bootstrap differences"; });
    // A replicate draws n indices and selects twice over n values.
    const std::size_t cost = 3 * c.size() + 1;
    // Null data stands for both a short input and a failed allocation. Both take the path that
    // reads in place, which yields the same differences.
    const auto pairs =
        c.size() >= interleave_from ? FloatArray::allocate(2 * c.size()) : FloatArray();
    if (pairs.data() != nullptr) {
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (i % stop_span == stop_span - 1) stop_if_requested();
            pairs.data()[2 * i] = c[i];
            pairs.data()[2 * i + 1] = p[i];
        }
        const InterleavedInputs inputs{pairs.data()};
        // Replicate b is seeded with base + b, so without a given seed replicate 3 uses 45. The
        // sum wraps for a base near 2^64.
        parallel::map(differences.span(), cost, [&](std::size_t b) {
            return resampled_difference(inputs, c.size(), k, base + b);
        });
    } else {
        // Without room for the copy, the inputs as they are.
        parallel::map(differences.span(), cost,
                      [&](std::size_t b) { return replicate_difference(c, p, k, base + b); });
    }

    if (differences.size() >= stop_span) stop_if_requested();
    // A NaN has no place in an ascending order, so it is raised before the sort. A single
    // difference needs no comparison, and its NaN goes through to lci.
    if (differences.size() >= 2) {
        bool has_nan = false;
        for (const double d : differences.span())
            has_nan |= (d != d);
        if (has_nan) raise_unordered_comparison();
        sort_ascending_quickly(differences.span());
    }
    const double lci = percentile(differences.span(), eta);
    return BootstrapResult{lci, std::move(differences)};
}

} // namespace kovalin
