// CMA-ES's arithmetic for the population search: its default parameters,
// the sampling of a generation and the update from its ranking, as
// Hansen's tutorial (2016) defines them, in a fixed order of IEEE
// operations and with the package's own exp and log (kernels/elementary.hpp),
// so that a run's bits are the same on every machine.
//
// The state is plain data owned by the caller (src/kovalin/_population.py
// keeps it in its checkpoints): the mean m, the step size sigma, the
// covariance C, its eigendecomposition C = B D^2 B^T (B's columns the
// eigenvectors, D the square roots of the eigenvalues, ascending), and the
// evolution paths p_sigma and p_c.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/pcg64.hpp"

namespace kovalin {

// The tutorial's Table 1, from d and the population lambda alone.
struct CmaParameters {
    std::size_t d, lambda, mu; // mu = floor(lambda / 2) parents
    double mu_eff;             // (sum w'_i)^2 / sum w'_i^2 over the parents
    double c_sigma, d_sigma;   // step-size cumulation and damping
    double c_c, c_1, c_mu;     // covariance cumulation, rank-one and rank-mu rates
    double chi_n;              // E||N(0, I)||, sqrt(d) (1 - 1 / (4 d) + 1 / (21 d^2))
    // Generations between eigendecompositions: max(1, floor(1 / (10 d (c_1
    // + c_mu)))), so that their O(d^3) stays below the updates' O(lambda d^2).
    std::uint64_t eigen_interval;
};

// The default population: 4 + floor(3 ln d).
[[nodiscard]] std::size_t cma_default_lambda(std::size_t d) noexcept;

// The parameters, and the lambda recombination weights into `weights`:
// w'_i = ln((lambda + 1) / 2) - ln i, the positive ones summing to 1 and
// the negative ones (active CMA) to -min(alpha_mu^-, alpha_mueff^-,
// alpha_posdef^-). d >= 1, lambda >= 2.
[[nodiscard]] CmaParameters cma_parameters(std::size_t d, std::size_t lambda,
                                           std::span<double> weights) noexcept;

// A standard normal by Marsaglia's polar method (two words an attempt, an
// attempt accepted with probability pi / 4), from the 53 high bits of each
// word; `spare` holds the pair's second value between calls.
class NormalDraws {
  public:
    explicit NormalDraws(Pcg64& generator) noexcept : generator_(generator) {}
    [[nodiscard]] double next() noexcept;

  private:
    Pcg64& generator_;
    double spare_ = 0.0;
    bool has_spare_ = false;
};

struct CmaState {
    std::span<double> mean;    // d
    double sigma;              //
    std::span<double> C;       // d x d, row-major, symmetric
    std::span<double> B;       // d x d, row-major, columns the eigenvectors
    std::span<double> D;       // d
    std::span<double> p_sigma; // d
    std::span<double> p_c;     // d
};

// A generation: z (lambda x d) standard normals, row after row (each row's
// d values in order), and the candidates x_j = m + sigma (B (D . z_j)).
// `columns` holds d x d values (B's columns, contiguous).
void cma_sample(NormalDraws& normals, const CmaState& state, std::size_t lambda,
                std::span<double> z, std::span<double> x, std::span<double> columns) noexcept;

// The values cma_update's work holds.
[[nodiscard]] constexpr std::size_t cma_update_work(std::size_t d, std::size_t lambda) noexcept {
    return (lambda + 4) * d + lambda + d * d;
}

// The update from a ranked generation: `order` the candidates' indices
// into z, best first (all lambda), `generation` the count of updates
// before this one. Moves m, sigma, C and the paths; B and D stay those the
// generation was sampled with. `work` holds cma_update_work(d, lambda) values.
void cma_update(const CmaParameters& parameters, std::span<const double> weights, CmaState& state,
                std::span<const double> z, std::span<const std::size_t> order,
                std::uint64_t generation, std::span<double> work) noexcept;

// B and D from C; eigenvalues below max * 2^-52 (rounding, where C
// is nearly singular) are raised to it, so that D stays positive. Returns
// false when C is not finite. `work` holds d values.
[[nodiscard]] bool cma_decompose(CmaState& state, std::span<double> work) noexcept;

} // namespace kovalin
