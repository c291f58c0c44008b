#include "kernels/compare.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "kernels/allocation.hpp"
#include "kernels/bootstrap.hpp"
#include "kernels/index_draws.hpp"
#include "kernels/replicate_room.hpp"
#include "kernels/select_front.hpp"
#include "kernels/sort.hpp"
#include "kernels/stop_points.hpp"
#include "kernels/tail.hpp"
#include "parallel/pool.hpp"

namespace kovalin {
namespace {

// Rows of fewer values than this in all are done on the calling thread:
// handing them to the pool would cost more than the work.
constexpr std::size_t work_here_below = std::size_t{1} << 15;

constexpr CallError overflowing_differences{
    CallError::Kind::value_error,
    "The bootstrap differences are not all finite: the tail sums of the resamples, or their "
    "differences, overflow float64."};

// A replicate's runs: the incumbent's resample, a candidate's, and the
// selection's spare (kernels/select.hpp).
enum Run : std::size_t { incumbent_run, candidate_run, spare_run, runs };

// Replicate b: its indices, the incumbent's tail mean once, then every
// candidate's difference into its row.
void run_replicate(const Candidates& in, std::uint64_t k, std::uint64_t seed, std::size_t b,
                   std::size_t n_resamples, const ReplicateRoom& room, double* differences) {
    const std::size_t n = in.n;
    std::uint64_t* const indices = room.indices();
    double* const p = room.run(incumbent_run).data();
    IndexDraws draws(Pcg64::with_seed(seed + b), n);
    std::uint64_t batch[IndexDraws::batch];
    // The loop of the one-pair bootstrap's resampling (a helper taking the
    // batch as a lambda measured 7 % slower there).
    for (std::size_t j = 0, next_look = gather_stop_span; j < n;) {
        if (j >= next_look) [[unlikely]] {
            stop_if_requested();
            next_look += gather_stop_span;
        }
        const std::size_t take =
            std::min<std::size_t>(draws.next(batch, draws.words_for(n - j)), n - j);
        for (std::size_t t = 0; t < take; ++t, ++j) {
            indices[j] = batch[t];
            p[j] = in.incumbent[batch[t]];
        }
    }
    const double m_p = tail_mean(std::span(p, n), room.run(spare_run), k, false);
    double* const c = room.run(candidate_run).data();
    for (std::size_t row = 0; row < in.m; ++row) {
        const double* const values = in.rows + row * n;
        for (std::size_t j = 0; j < n; ++j)
            c[j] = values[indices[j]];
        const double m_c = tail_mean(std::span(c, n), room.run(spare_run), k, false);
        differences[row * n_resamples + b] = m_c - m_p;
    }
}

// The percentile at `eta` of `d`, left in any order: the two order
// statistics percentile() reads, selected in place (no memory, unlike the
// radix sort's). They are the sorted row's, bit for bit, unless `d` holds
// both zeros, which are sorted in the fixed arrangement instead.
[[nodiscard]] double percentile_unsorted(std::span<double> d, double eta) {
    if (holds_both_zeros(d)) {
        sort_ascending(d);
        return percentile(d, eta);
    }
    const std::size_t last = d.size() - 1;
    const std::uint64_t lo = saturate_to_u64(std::floor(static_cast<double>(last) * eta));
    if (lo <= last) {
        const auto at = d.begin() + static_cast<std::ptrdiff_t>(lo);
        std::nth_element(d.begin(), at, d.end());
        if (lo < last) std::iter_swap(at + 1, std::min_element(at + 1, d.end()));
    }
    return percentile(d, eta); // it reads d[lo] and d[lo + 1] at most
}

// The sample standard deviation of `d` in replicate order: one fixed order
// of summation, whatever the threads, and before any sort moves the values.
[[nodiscard]] double standard_deviation(std::span<const double> d) noexcept {
    double sum = 0.0;
    for (const double x : d)
        sum += x;
    const double mean = sum / static_cast<double>(d.size());
    double squares = 0.0;
    for (const double x : d)
        squares += (x - mean) * (x - mean);
    return std::sqrt(squares / static_cast<double>(d.size() - 1));
}

} // namespace

std::optional<CallError> compare_candidates(const Candidates& in, double alpha, double eta,
                                            std::uint64_t n_resamples, std::uint64_t seed,
                                            const Comparisons& out) {
    return compare_groups({in.rows, 1, in.m, in.incumbent, in.n, &seed}, alpha, eta, n_resamples,
                          out);
}

std::optional<CallError> compare_groups(const CandidateGroups& in, double alpha, double eta,
                                        std::uint64_t n_resamples, const Comparisons& out) {
    const std::size_t n = in.n, m = in.m, block = m * n_resamples;
    const std::uint64_t k = tail_count(alpha, n);
    // A replicate draws n indices and gathers and selects m + 1 times over n values.
    const std::size_t cost = (2 * (m + 1) + 1) * n + 1;
    // Item i is replicate i % n_resamples of group i / n_resamples.
    auto replicates = [&](std::size_t begin, std::size_t end) {
        const ReplicateRoom room(n, runs);
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t g = i / n_resamples, b = i % n_resamples;
            const Candidates group{in.rows + g * m * n, m, in.incumbents + g * n, n};
            run_replicate(group, k, in.seeds[g], b, n_resamples, room,
                          out.differences.data() + g * block);
        }
    };
    parallel::run(in.groups * n_resamples, cost, parallel::RangeTask(replicates));

    // Each row on its own, as the one-pair bootstrap takes its differences:
    // the standard error first, summed in replicate order, then the sort.
    // The inputs are finite: anything else is an overflow, which the
    // one-pair bootstrap would pass on as an infinite or NaN limit.
    const double upper = 1.0 - eta;
    bool overflowed = false;
    auto rows = [&](std::size_t begin, std::size_t end) {
        for (std::size_t row = begin; row < end; ++row) {
            const auto d = out.differences.subspan(row * n_resamples, n_resamples);
            if (!std::all_of(d.begin(), d.end(), [](double v) { return std::isfinite(v); })) {
                // Rows are disjoint and the flag only ever goes one way.
                std::atomic_ref(overflowed).store(true, std::memory_order_relaxed);
                continue;
            }
            out.standard_error[row] = standard_deviation(d);
            if (!out.ascending) {
                out.lci[row] = percentile_unsorted(d, eta);
                out.uci[row] = percentile_unsorted(d, upper);
                continue;
            }
            if (d.size() >= 2) sort_ascending_quickly(d);
            out.lci[row] = percentile(d, eta);
            out.uci[row] = percentile(d, upper);
        }
    };
    parallel::run(in.groups * m, 4 * n_resamples, parallel::RangeTask(rows));
    if (overflowed) return overflowing_differences;
    return std::nullopt;
}

namespace {

// The tail mean of `length` values from `offset` in each of `count` rows
// `stride` values apart.
[[nodiscard]] bool row_parts_cvar(const double* rows, std::size_t count, std::size_t stride,
                                  std::size_t offset, std::size_t length, double alpha,
                                  std::span<double> out) {
    const std::uint64_t k = tail_count(alpha, length);
    bool any_nan = false;
    auto body = [&](std::size_t begin, std::size_t end) {
        const auto working =
            allocate_floats(length, [] { return std::string("a working copy of the samples"); });
        for (std::size_t row = begin; row < end; ++row) {
            const DoubleRun samples(
                reinterpret_cast<const std::byte*>(rows + row * stride + offset), length);
            if (select_front_from(samples, working.span(), k - 1)) {
                // Rows are disjoint and the flag only ever goes one way.
                std::atomic_ref(any_nan).store(true, std::memory_order_relaxed);
                continue;
            }
            out[row] = front_mean(working.data(), k);
        }
    };
    if (count * length < work_here_below)
        body(0, count);
    else
        parallel::run(count, 3 * length + 1, parallel::RangeTask(body));
    return !any_nan;
}

} // namespace

bool lower_tail_cvar_rows(const double* rows, std::size_t count, std::size_t n, double alpha,
                          std::span<double> out) {
    return row_parts_cvar(rows, count, n, 0, n, alpha, out);
}

bool lower_tail_cvar_row_halves(const double* rows, std::size_t count, std::size_t n,
                                std::size_t split, double alpha, std::span<double> first,
                                std::span<double> second) {
    return row_parts_cvar(rows, count, n, 0, split, alpha, first) &&
           row_parts_cvar(rows, count, n, split, n - split, alpha, second);
}

} // namespace kovalin
