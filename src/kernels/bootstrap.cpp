#include "kernels/bootstrap.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/fault.hpp"
#include "core/interrupt.hpp"
#include "kernels/allocation.hpp"
#include "kernels/gathered_round.hpp"
#include "kernels/index_draws.hpp"
#include "kernels/replicate_room.hpp"
#include "kernels/select.hpp"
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
    static constexpr bool fetched_ahead = false;
};

// (c[i], p[i]) at pairs[2 i], pairs[2 i + 1].
struct InterleavedInputs {
    const double* pairs;
    [[nodiscard]] double candidate(std::uint64_t i) const noexcept { return pairs[2 * i]; }
    [[nodiscard]] double incumbent(std::uint64_t i) const noexcept { return pairs[2 * i + 1]; }
    void prefetch(std::uint64_t i) const noexcept { __builtin_prefetch(pairs + 2 * i); }
    // The gather fetches a batch's pairs ahead: a gathered first round
    // (kernels/gathered_round.hpp), which does not, would wait on each.
    static constexpr bool fetched_ahead = true;
};

// A replicate's runs: its two resamples and a spare for each side's selection.
enum Run : std::size_t { candidate_run, incumbent_run, spare_run, incumbent_spare_run, runs };

#if defined(__x86_64__)
// One side's front after its gathered first round kept `kept` values in
// front of its pivot at resample[0, kept]: where position t = k - 1 is left.
template <class Fetch>
[[nodiscard]] const double* front_after_gathered_round(std::size_t kept, std::span<double> resample,
                                                       const std::uint64_t* indices, Fetch fetch,
                                                       std::uint64_t k, std::span<double> spare) {
    const std::size_t t = k - 1;
    if (kept > t) return select_front_after_first_round(resample.first(kept), t, spare);
    if (kept == t) return resample.data();
    // The round goes on to the right: the whole resample, selected afresh.
    for (std::size_t j = 0; j < resample.size(); ++j) {
        if (j % gather_stop_span == gather_stop_span - 1) stop_if_requested();
        resample[j] = fetch(indices[j]);
    }
    return select_front(resample, t, spare);
}

// A replicate of NaN-free inputs whose selections take their first rounds
// while the values are gathered (gathered::takes_first_rounds(n, k - 1)).
template <class Inputs>
[[nodiscard]] double gathered_difference(const Inputs& inputs, std::size_t n, std::uint64_t k,
                                         std::uint64_t replicate_seed, const ReplicateRoom& room) {
    std::uint64_t* const indices = room.indices();
    IndexDraws draws(Pcg64::with_seed(replicate_seed), n);
    for (std::size_t j = 0, next_look = gather_stop_span; j < n;) {
        if (j >= next_look) [[unlikely]] {
            stop_if_requested();
            next_look += gather_stop_span;
        }
        j += std::min<std::size_t>(draws.next(indices + j, draws.words_for(n - j)), n - j);
    }
    const auto kept = gathered::first_rounds(inputs, indices, n, room.run(candidate_run).data(),
                                             room.run(incumbent_run).data());
    const double* const front_c = front_after_gathered_round(
        kept.candidate, room.run(candidate_run), indices,
        [&](std::uint64_t i) { return inputs.candidate(i); }, k, room.run(spare_run));
    const double* const front_p = front_after_gathered_round(
        kept.incumbent, room.run(incumbent_run), indices,
        [&](std::uint64_t i) { return inputs.incumbent(i); }, k, room.run(incumbent_spare_run));
    const auto [m_c, m_p] = front_means(front_c, front_p, k);
    return m_c - m_p;
}
#endif

// `may_hold_nan` false: the inputs were found free of NaN, so the resamples
// are too and the gather need not look.
template <bool may_hold_nan, class Inputs>
[[nodiscard]] double resampled_difference(const Inputs& inputs, std::size_t n, std::uint64_t k,
                                          std::uint64_t replicate_seed, const ReplicateRoom& room) {
#if defined(__x86_64__)
    if constexpr (!may_hold_nan && !Inputs::fetched_ahead)
        if (k <= n && gathered::takes_first_rounds(n, k - 1))
            return gathered_difference(inputs, n, k, replicate_seed, room);
#endif
    double* const c = room.run(candidate_run).data();
    double* const p = room.run(incumbent_run).data();
    IndexDraws draws(Pcg64::with_seed(replicate_seed), n);
    std::uint64_t indices[IndexDraws::batch];
    std::uint64_t nan_c = 0, nan_p = 0;
    for (std::size_t j = 0, next_look = gather_stop_span; j < n;) {
        if (j >= next_look) [[unlikely]] {
            stop_if_requested();
            next_look += gather_stop_span;
        }
        const std::size_t take =
            std::min<std::size_t>(draws.next(indices, draws.words_for(n - j)), n - j);
        for (std::size_t t = 0; t < take; ++t)
            inputs.prefetch(indices[t]);
        for (std::size_t t = 0; t < take; ++t, ++j) {
            const double x = inputs.candidate(indices[t]);
            const double y = inputs.incumbent(indices[t]);
            c[j] = x;
            p[j] = y;
            if constexpr (may_hold_nan) {
                nan_c |= (x != x);
                nan_p |= (y != y);
            }
        }
    }
    const double m_c = tail_mean(room.run(candidate_run), room.run(spare_run), k, nan_c != 0);
    const double m_p = tail_mean(room.run(incumbent_run), room.run(spare_run), k, nan_p != 0);
    return m_c - m_p;
}

template <class Inputs>
void resample_all(const Inputs& inputs, std::size_t n, std::uint64_t k, std::uint64_t base,
                  bool may_hold_nan, std::span<double> differences) {
    // A replicate draws n indices and selects twice over n values.
    const std::size_t cost = 3 * n + 1;
    auto replicates = [&](std::size_t begin, std::size_t end) {
        const ReplicateRoom room(n, runs);
        for (std::size_t b = begin; b < end; ++b)
            differences[b] = may_hold_nan
                                 ? resampled_difference<true>(inputs, n, k, base + b, room)
                                 : resampled_difference<false>(inputs, n, k, base + b, room);
    };
    parallel::run(differences.size(), cost, parallel::RangeTask(replicates));
}

[[nodiscard]] bool holds_nan(DoubleRun values) {
    bool nan = false;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i % stop_span == stop_span - 1) stop_if_requested();
        const double x = values[i];
        nan |= (x != x);
    }
    return nan;
}

} // namespace

double replicate_difference(DoubleRun z_c, DoubleRun z_cprime, std::uint64_t k,
                            std::uint64_t replicate_seed) {
    const ReplicateRoom room(z_c.size(), runs);
    return resampled_difference<true>(SeparateInputs{z_c, z_cprime}, z_c.size(), k, replicate_seed,
                                      room);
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
    const std::uint64_t k = tail_count(alpha, c.size());
    const std::uint64_t base = seed.value_or(default_seed);

    if (n_bootstrap >= most_floats)
        Fault::raise("capacity overflow: " + std::to_string(n_bootstrap) +
                     " bootstrap differences cannot be stored");
    auto differences = allocate_floats(
        n_bootstrap, [&] { return std::to_string(n_bootstrap) + " bootstrap differences"; });
    const bool may_hold_nan = holds_nan(c) || holds_nan(p);
    const auto pairs =
        c.size() >= interleave_from ? FloatArray::allocate(2 * c.size()) : FloatArray();
    if (pairs.data() != nullptr) {
        for (std::size_t i = 0; i < c.size(); ++i) {
            if (i % stop_span == stop_span - 1) stop_if_requested();
            pairs.data()[2 * i] = c[i];
            pairs.data()[2 * i + 1] = p[i];
        }
        resample_all(InterleavedInputs{pairs.data()}, c.size(), k, base, may_hold_nan,
                     differences.span());
    } else {
        // Without room for the copy, the inputs as they are.
        resample_all(SeparateInputs{c, p}, c.size(), k, base, may_hold_nan, differences.span());
    }

    if (differences.size() >= stop_span) stop_if_requested();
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
