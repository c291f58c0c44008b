// Many candidates against one incumbent in one paired percentile bootstrap;
// or groups of them, each against an incumbent and with a seed of its own,
// all groups' replicates in one parallel job.
//
// Replicate b draws its n indices once, from the generator that the
// specified bootstrap seeds with seed + b, and applies them to the incumbent
// and to every candidate: the incumbent's tail mean is taken once per
// replicate. Every step that shapes a value is the one-pair bootstrap's
// (kernels/bootstrap.hpp), so row j of the differences and its LCI are bit
// for bit those of the one-pair bootstrap of candidate j, on any number of
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/call_error.hpp"
#include "kernels/views.hpp"

namespace kovalin {

// The inputs, as contiguous memory that nobody writes while the call runs.
struct Candidates {
    const double* rows; // m rows of n values, row after row
    std::size_t m;
    const double* incumbent; // n values
    std::size_t n;
};

// The results, written in place: `differences` holds m rows of
// n_resamples values; `lci` and `uci` the percentiles at eta and 1 - eta of
// each row (the one-pair bootstrap's LCI at those levels), and
// `standard_error` each row's sample standard deviation (NaN for one
// replicate), all m values. With `ascending` each row of differences ends
// sorted; without, in an order of no meaning, and the call needs no memory
// beyond a few samples' worth per thread.
struct Comparisons {
    std::span<double> differences;
    std::span<double> lci;
    std::span<double> uci;
    std::span<double> standard_error;
    bool ascending = true;
};

// Requires n >= 1, m >= 1, n_resamples >= 1, eta in [0, 1] and finite
// inputs. A CallError when a difference is not finite: a tail sum of values
// near the float64 limit, or a difference of two tail means, overflowed.
[[nodiscard]] std::optional<CallError> compare_candidates(const Candidates& inputs, double alpha,
                                                          double eta, std::uint64_t n_resamples,
                                                          std::uint64_t seed,
                                                          const Comparisons& out);

// `groups` groups of m candidates, group after group in `rows` (m rows of n
// values each), against the incumbents in `incumbents` (n values each);
// group g seeded by seeds[g].
struct CandidateGroups {
    const double* rows;
    std::size_t groups;
    std::size_t m;
    const double* incumbents;
    std::size_t n;
    const std::uint64_t* seeds;
};

// compare_candidates for every group, bit for bit, the groups' replicates
// and then their rows sharing the pool in one job each (small groups one
// after another would leave most workers idle). `out` holds the groups'
// results group after group: groups * m rows of differences, groups * m
// limits and standard errors.
[[nodiscard]] std::optional<CallError> compare_groups(const CandidateGroups& inputs, double alpha,
                                                      double eta, std::uint64_t n_resamples,
                                                      const Comparisons& out);

// The tail mean of each of `count` rows of `n` values (row after row), bit
// for bit the CVaR of that row alone (kernels/cvar.hpp); false, with `out`
// unspecified, when a row holds a NaN.
[[nodiscard]] bool lower_tail_cvar_rows(const double* rows, std::size_t count, std::size_t n,
                                        double alpha, std::span<double> out);

// The tail means of the same rows' first `split` values and of their last
// n - split (0 < split < n), each bit for bit the CVaR of that part alone.
[[nodiscard]] bool lower_tail_cvar_row_halves(const double* rows, std::size_t count, std::size_t n,
                                              std::size_t split, double alpha,
                                              std::span<double> first, std::span<double> second);

} // namespace kovalin
