#include "kernels/cma.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/arrange.hpp"
#include "kernels/elementary.hpp"
#include "kernels/symmetric_eigen.hpp"

namespace kovalin {
namespace {

// q^e by squaring, the exponent's bits from the lowest: a fixed order.
[[nodiscard]] double power(double q, std::uint64_t e) noexcept {
    // For e = 5, binary 101, result takes q, skips q^2 and takes q^4. An exponent of 0 gives 1.
    double result = 1.0;
    while (e != 0) {
        if (e & 1) result *= q;
        q *= q;
        e >>= 1;
    }
    return result;
}

// B's columns, each contiguous: column l at l * d.
[[gnu::always_inline]] inline void transpose(std::span<const double> B, std::size_t d,
                                             double* columns) noexcept {
    for (std::size_t k = 0; k < d; ++k)
        for (std::size_t l = 0; l < d; ++l)
            columns[l * d + k] = B[k * d + l];
}

// y = B (D . z) for one row z of d values, each sum in index order: the
// terms B[k][l] (D[l] z[l]) added for l = 0, 1, ..., one column of B (and
// every y[k] at once) a step, so that the steps vectorise.
[[gnu::always_inline]] inline void transform(const double* columns, std::span<const double> D,
                                             const double* z, double* y) noexcept {
    const std::size_t d = D.size();
    for (std::size_t k = 0; k < d; ++k)
        y[k] = 0.0;
    for (std::size_t l = 0; l < d; ++l) {
        const double scaled = D[l] * z[l];
        const double* const column = columns + l * d;
        for (std::size_t k = 0; k < d; ++k)
            y[k] += column[k] * scaled;
    }
}

[[nodiscard]] double squared_norm(const double* v, std::size_t d) noexcept {
    double sum = 0.0;
    for (std::size_t k = 0; k < d; ++k)
        sum += v[k] * v[k];
    return sum;
}

} // namespace

std::size_t cma_default_lambda(std::size_t d) noexcept {
    // For d = 10, 3 ln d is about 6.9, so lambda is 10; d = 1 gives 4.
    return 4 + static_cast<std::size_t>(std::floor(3.0 * fixed_log(static_cast<double>(d))));
}

CmaParameters cma_parameters(std::size_t d, std::size_t lambda,
                             std::span<double> weights) noexcept {
    CmaParameters p{};
    p.d = d;
    p.lambda = lambda;
    p.mu = lambda / 2;
    const double n = static_cast<double>(d);
    const double centre = fixed_log((static_cast<double>(lambda) + 1.0) / 2.0);
    double positive = 0.0, positive_squares = 0.0, negative = 0.0, negative_squares = 0.0;
    for (std::size_t i = 0; i < lambda; ++i) {
        // For lambda = 4 the centre is ln 2.5 and the raw weights are about 0.916, 0.223, -0.182
        // and -0.470. The first two go to the parents and become 0.804 and 0.196 once scaled.
        const double w = centre - fixed_log(static_cast<double>(i + 1));
        weights[i] = w;
        if (i < p.mu) {
            positive += w;
            positive_squares += w * w;
        } else {
            negative += w;
            negative_squares += w * w;
        }
    }
    // With lambda >= 2 the first weight is at least ln 1.5, so the divisor is above 0. The weights
    // for lambda = 4 give about 1.46.
    p.mu_eff = positive * positive / positive_squares;
    // An odd lambda gives the middle weight 0 exactly: mu_eff^- of the rest.
    const double mu_eff_minus =
        negative_squares > 0.0 ? negative * negative / negative_squares : 0.0;
    constexpr double alpha_cov = 2.0;
    p.c_1 = alpha_cov / ((n + 1.3) * (n + 1.3) + p.mu_eff);
    // With a single parent (lambda 2 or 3) mu_eff is 1, the bracket is 1 - 2 + 1 = 0, and c_mu is
    // 0. The min keeps c_1 + c_mu from exceeding 1.
    p.c_mu = std::min(1.0 - p.c_1, alpha_cov * (p.mu_eff - 2.0 + 1.0 / p.mu_eff) /
                                       ((n + 2.0) * (n + 2.0) + alpha_cov * p.mu_eff / 2.0));
    p.c_sigma = (p.mu_eff + 2.0) / (n + p.mu_eff + 5.0);
    // The root exceeds 1 only when mu_eff > n + 2; below that d_sigma is just 1 + c_sigma.
    p.d_sigma =
        1.0 + 2.0 * std::max(0.0, std::sqrt((p.mu_eff - 1.0) / (n + 1.0)) - 1.0) + p.c_sigma;
    p.c_c = (4.0 + p.mu_eff / n) / (n + 4.0 + 2.0 * p.mu_eff / n);
    p.chi_n = std::sqrt(n) * (1.0 - 1.0 / (4.0 * n) + 1.0 / (21.0 * n * n));
    // The negative weights' sum: -min(alpha_mu^-, alpha_mueff^-,
    // alpha_posdef^-); the first and last are unbounded when c_mu is 0 (then
    // the negative weights take no part in the update).
    double negative_sum = 1.0 + 2.0 * mu_eff_minus / (p.mu_eff + 2.0);
    if (p.c_mu > 0.0) {
        negative_sum = std::min(negative_sum, 1.0 + p.c_1 / p.c_mu);
        // Limits what the negative rows, rescaled to squared length n, can subtract to less than
        // the share of C that is kept, so C stays positive definite while B and D match it.
        negative_sum = std::min(negative_sum, (1.0 - p.c_1 - p.c_mu) / (n * p.c_mu));
    }
    for (std::size_t i = 0; i < lambda; ++i)
        weights[i] =
            weights[i] >= 0.0 ? weights[i] / positive : negative_sum * weights[i] / -negative;
    const double interval = std::floor(1.0 / (10.0 * n * (p.c_1 + p.c_mu)));
    // For d = 10 and lambda = 10 the quotient is about 0.28, its floor 0, and the interval becomes
    // 1. The cap at 2^62 keeps the conversion to an integer defined.
    p.eigen_interval = interval < 1.0 ? 1 : static_cast<std::uint64_t>(std::min(interval, 0x1p62));
    return p;
}

double NormalDraws::next() noexcept {
    // The spare is returned without touching the generator, so the generator's position alone does
    // not describe the stream while a spare is held.
    if (has_spare_) {
        has_spare_ = false;
        return spare_;
    }
    for (;;) {
        // The shift leaves 53 bits, which a double holds exactly; the result lies in [-1, 1).
        const double u = 2.0 * (static_cast<double>(generator_.next_word() >> 11) * 0x1p-53) - 1.0;
        const double v = 2.0 * (static_cast<double>(generator_.next_word() >> 11) * 0x1p-53) - 1.0;
        const double s = u * u + v * v;
        // Points outside the unit disc are rejected, and so is s = 0, which would put a zero under
        // the division and the logarithm.
        if (s >= 1.0 || s == 0.0) continue;
        const double factor = std::sqrt(-2.0 * fixed_log(s) / s);
        spare_ = v * factor;
        has_spare_ = true;
        return u * factor;
    }
}

namespace {

// The sampling's transform and the update, each compiled twice (below): for
// any x86-64 and with AVX2's wider vectors, which the contiguous loops
// fill. The same operations in the same order either way (no FMA:
// contraction is off), so the same bits.
[[gnu::always_inline]] inline void sample_rows(const CmaState& state, std::size_t lambda,
                                               std::span<const double> z, std::span<double> x,
                                               std::span<double> columns) noexcept {
    const std::size_t d = state.mean.size();
    transpose(state.B, d, columns.data());
    for (std::size_t j = 0; j < lambda; ++j) {
        double* const row = x.data() + j * d;
        transform(columns.data(), state.D, z.data() + j * d, row);
        for (std::size_t k = 0; k < d; ++k)
            row[k] = state.mean[k] + state.sigma * row[k];
    }
}

[[gnu::always_inline]] inline void update(const CmaParameters& p, std::span<const double> weights,
                                          CmaState& state, std::span<const double> z,
                                          std::span<const std::size_t> order,
                                          std::uint64_t generation,
                                          std::span<double> work) noexcept {
    const std::size_t d = p.d, lambda = p.lambda;
    double* const y = work.data();              // lambda x d, in rank order
    double* const y_w = y + lambda * d;         // sum of w_i y_i over the parents
    double* const z_w = y_w + d;                // sum of w_i z_i over the parents
    double* const whitened = z_w + d;           // C^(-1/2) y_w = B z_w
    double* const rank_weights = whitened + d;  // w_i°, in rank order
    double* const rank = rank_weights + lambda; // a row of the rank-mu sum
    double* const columns = rank + d;           // B's columns, d x d
    transpose(state.B, d, columns);
    for (std::size_t i = 0; i < lambda; ++i)
        transform(columns, state.D, z.data() + order[i] * d, y + i * d);
    // Each sum over the parents in their order, every coordinate at once.
    for (std::size_t k = 0; k < d; ++k)
        y_w[k] = z_w[k] = 0.0;
    for (std::size_t i = 0; i < p.mu; ++i) {
        const double* const z_i = z.data() + order[i] * d;
        for (std::size_t k = 0; k < d; ++k) {
            y_w[k] += weights[i] * y[i * d + k];
            z_w[k] += weights[i] * z_i[k];
        }
    }
    for (std::size_t k = 0; k < d; ++k)
        whitened[k] = 0.0;
    for (std::size_t l = 0; l < d; ++l) {
        const double* const column = columns + l * d;
        for (std::size_t k = 0; k < d; ++k)
            whitened[k] += column[k] * z_w[l];
    }
    // Selection and recombination (c_m = 1), then the step-size path.
    for (std::size_t k = 0; k < d; ++k)
        state.mean[k] += state.sigma * y_w[k];
    const double sigma_rate = std::sqrt(p.c_sigma * (2.0 - p.c_sigma) * p.mu_eff);
    for (std::size_t k = 0; k < d; ++k)
        state.p_sigma[k] = (1.0 - p.c_sigma) * state.p_sigma[k] + sigma_rate * whitened[k];
    const double path_norm = std::sqrt(squared_norm(state.p_sigma.data(), d));
    // h_sigma stalls p_c while ||p_sigma|| is large, as after a jump of sigma.
    const double decayed = power((1.0 - p.c_sigma) * (1.0 - p.c_sigma), generation + 1);
    const bool h_sigma = path_norm / std::sqrt(1.0 - decayed) <
                         (1.4 + 2.0 / (static_cast<double>(d) + 1.0)) * p.chi_n;
    const double c_rate = h_sigma ? std::sqrt(p.c_c * (2.0 - p.c_c) * p.mu_eff) : 0.0;
    for (std::size_t k = 0; k < d; ++k)
        state.p_c[k] = (1.0 - p.c_c) * state.p_c[k] + c_rate * y_w[k];
    // The covariance: the rank-one and rank-mu terms, the negative weights'
    // rows rescaled to the length sqrt(d) of a typical z (active CMA).
    double weight_sum = 0.0;
    for (std::size_t i = 0; i < lambda; ++i)
        weight_sum += weights[i];
    const double delta = h_sigma ? 0.0 : p.c_c * (2.0 - p.c_c);
    const double keep = 1.0 + p.c_1 * delta - p.c_1 - p.c_mu * weight_sum;
    // ||C^(-1/2) y_i|| = ||B z_i|| = ||z_i||, B being orthogonal.
    for (std::size_t i = 0; i < lambda; ++i)
        rank_weights[i] =
            weights[i] >= 0.0
                ? weights[i]
                : weights[i] * (static_cast<double>(d) / squared_norm(z.data() + order[i] * d, d));
    // Row k of the rank-mu sum: for each l >= k the terms (w_i° y_ik) y_il
    // added for i = 0, 1, ..., every l at once.
    for (std::size_t k = 0; k < d; ++k) {
        for (std::size_t l = k; l < d; ++l)
            rank[l] = 0.0;
        for (std::size_t i = 0; i < lambda; ++i) {
            const double scaled = rank_weights[i] * y[i * d + k];
            const double* const y_i = y + i * d;
            for (std::size_t l = k; l < d; ++l)
                rank[l] += scaled * y_i[l];
        }
        for (std::size_t l = k; l < d; ++l) {
            const double c = (keep * state.C[k * d + l] + p.c_1 * (state.p_c[k] * state.p_c[l])) +
                             p.c_mu * rank[l];
            state.C[k * d + l] = c;
            state.C[l * d + k] = c;
        }
    }
    state.sigma *= fixed_exp((p.c_sigma / p.d_sigma) * (path_norm / p.chi_n - 1.0));
}

void sample_portable(const CmaState& state, std::size_t lambda, std::span<const double> z,
                     std::span<double> x, std::span<double> columns) noexcept {
    sample_rows(state, lambda, z, x, columns);
}

void update_portable(const CmaParameters& p, std::span<const double> weights, CmaState& state,
                     std::span<const double> z, std::span<const std::size_t> order,
                     std::uint64_t generation, std::span<double> work) noexcept {
    update(p, weights, state, z, order, generation, work);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void sample_avx2(const CmaState& state, std::size_t lambda,
                                         std::span<const double> z, std::span<double> x,
                                         std::span<double> columns) noexcept {
    sample_rows(state, lambda, z, x, columns);
}

[[gnu::target("avx2")]] void update_avx2(const CmaParameters& p, std::span<const double> weights,
                                         CmaState& state, std::span<const double> z,
                                         std::span<const std::size_t> order,
                                         std::uint64_t generation,
                                         std::span<double> work) noexcept {
    update(p, weights, state, z, order, generation, work);
}

// AVX2 where the selection runs AVX2 or AVX-512 (KOVALIN_ISA=scalar holds
// every kernel to the portable path).
[[nodiscard]] bool wide_vectors() noexcept {
    return arrange::partition_path() != arrange::Isa::scalar;
}
#endif

} // namespace

void cma_sample(NormalDraws& normals, const CmaState& state, std::size_t lambda,
                std::span<double> z, std::span<double> x, std::span<double> columns) noexcept {
    const std::size_t d = state.mean.size();
    for (std::size_t i = 0; i < lambda * d; ++i)
        z[i] = normals.next();
#if defined(__x86_64__)
    if (wide_vectors()) return sample_avx2(state, lambda, z, x, columns);
#endif
    sample_portable(state, lambda, z, x, columns);
}

void cma_update(const CmaParameters& p, std::span<const double> weights, CmaState& state,
                std::span<const double> z, std::span<const std::size_t> order,
                std::uint64_t generation, std::span<double> work) noexcept {
#if defined(__x86_64__)
    if (wide_vectors()) return update_avx2(p, weights, state, z, order, generation, work);
#endif
    update_portable(p, weights, state, z, order, generation, work);
}

bool cma_decompose(CmaState& state, std::span<double> work) noexcept {
    const std::size_t d = state.D.size();
    if (!symmetric_eigen(state.C, d, state.B, state.D, work)) return false;
    const double largest = state.D[d - 1];
    // The negated test also catches a NaN. After this return D holds eigenvalues, not their roots,
    // so it must not be used for sampling.
    if (!(largest > 0.0)) return false;
    // Limits the ratio of the largest to the smallest D to 2^26, and lifts eigenvalues that
    // rounding made negative before the root is taken.
    const double least = largest * 0x1p-52;
    for (std::size_t k = 0; k < d; ++k)
        state.D[k] = std::sqrt(std::max(state.D[k], least));
    return true;
}

} // namespace kovalin
