// Paired percentile bootstrap of the difference of two lower-tail CVaRs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/call_error.hpp"
#include "kernels/float_array.hpp"
#include "kernels/views.hpp"

namespace kovalin {

struct BootstrapResult {
    double lci;
    FloatArray differences; // ascending
};

// B replicates, each resampling the positions of the paired samples with its
// own generator seeded from (seed or 42) + b, run on the worker pool; then the
// ascending differences and their percentile at `eta`, on the calling thread.
[[nodiscard]] Outcome<BootstrapResult>
paired_percentile_bootstrap(const VectorView& z_c, const VectorView& z_cprime, double alpha,
                            double eta, std::uint64_t n_bootstrap,
                            std::optional<std::uint64_t> seed);

// The difference of the tail means of replicate `b`'s two resamples.
[[nodiscard]] double replicate_difference(DoubleRun z_c, DoubleRun z_cprime, std::uint64_t k,
                                          std::uint64_t replicate_seed);

// Linear interpolation at `eta` of the ascending `d`; raises the
// percentile-position fault for a position outside `d`.
[[nodiscard]] double percentile(std::span<const double> d, double eta);

} // namespace kovalin
