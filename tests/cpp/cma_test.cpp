/*
 * Checks the numerical parts of CMA from the bottom up: exp, log and hypot, the symmetric
 * eigensolver, the update, the default parameters and the normal draws. The update test decomposes
 * a random covariance, samples points, ranks them by a random permutation, and compares cma_update
 * with tutorial_update, a plain second writing of the same equations. Order matters there: the
 * decomposition fills B and D for both sides, and cma_update overwrites arrays that the reference
 * reads. The generators have fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "kernels/cma.hpp"
#include "kernels/elementary.hpp"
#include "kernels/symmetric_eigen.hpp"

namespace kovalin::test {
namespace {

using Matrix = std::vector<double>;

// Units in the last place between two finite doubles of the same sign.
[[nodiscard]] std::uint64_t ulps(double a, double b) {
    // Read as integers, neighbouring doubles of one sign differ by 1, so the gap counts the
    // representable steps between them. With equal signs the subtraction cannot overflow.
    const auto ia = std::bit_cast<std::int64_t>(a), ib = std::bit_cast<std::int64_t>(b);
    return ia > ib ? static_cast<std::uint64_t>(ia - ib) : static_cast<std::uint64_t>(ib - ia);
}

TEST(Elementary, ExpAndLogWithinOneUlpOfTheCLibrary) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> exponent(-740.0, 709.0), unit(0.0, 1.0);
    std::uniform_int_distribution<int> binade(-1074, 1023);
    for (int i = 0; i < 200000; ++i) {
        // Odd rounds span nearly the whole finite range of exp, with subnormal results near -740;
        // even rounds stay between -2 and 2.
        const double x = i % 2 ? exponent(rng) : (unit(rng) - 0.5) * 4.0;
        EXPECT_LE(ulps(fixed_exp(x), std::exp(x)), 1u) << x;
        const double y = std::ldexp(1.0 + unit(rng), binade(rng));
        EXPECT_LE(ulps(fixed_log(y), std::log(y)), 1u) << y;
    }
}

TEST(Elementary, SpecialValues) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(fixed_exp(0.0), 1.0);
    EXPECT_EQ(fixed_exp(710.0), inf);
    EXPECT_EQ(fixed_exp(-inf), 0.0);
    EXPECT_TRUE(std::isnan(fixed_exp(std::nan(""))));
    EXPECT_EQ(fixed_log(1.0), 0.0);
    EXPECT_EQ(fixed_log(0.0), -inf);
    EXPECT_EQ(fixed_log(inf), inf);
    EXPECT_TRUE(std::isnan(fixed_log(-1.0)));
    EXPECT_EQ(fixed_log(2.0), std::log(2.0));
    EXPECT_EQ(fixed_hypot(3.0, -4.0), 5.0);
    EXPECT_EQ(fixed_hypot(0.0, 0.0), 0.0);
    // Squaring 1e300 would overflow to infinity, so the squares cannot be formed from the
    // arguments as they are.
    EXPECT_EQ(fixed_hypot(1e300, 1e300), std::sqrt(2.0) * 1e300);
}

// A random symmetric positive definite matrix with condition `condition`.
[[nodiscard]] Matrix spd(std::size_t n, double condition, std::mt19937_64& rng) {
    // The result is A A^T, which is positive semidefinite, plus a diagonal shift that makes it
    // definite. The argument sets only that shift: n / condition, or n when condition is not above
    // 1. For n = 10, 1e6 adds 1e-5 and 1.0 adds 10.
    std::normal_distribution<double> normal;
    Matrix a(n * n), c(n * n, 0.0);
    for (double& v : a)
        v = normal(rng);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < n; ++k)
                c[i * n + j] += a[i * n + k] * a[j * n + k];
    for (std::size_t i = 0; i < n; ++i)
        c[i * n + i] +=
            condition > 1.0 ? static_cast<double>(n) / condition : static_cast<double>(n);
    return c;
}

[[nodiscard]] double largest_abs(const Matrix& m) {
    double r = 0.0;
    for (double v : m)
        r = std::max(r, std::fabs(v));
    return r;
}

TEST(SymmetricEigen, OrthonormalVectorsThatRebuildTheMatrix) {
    std::mt19937_64 rng(3);
    const std::size_t sizes[] = {1, 2, 3, 10, 40, 120};
    for (const std::size_t n : sizes) {
        for (const double condition : {1.0, 1e8}) {
            const Matrix c = spd(n, condition, rng);
            Matrix v(n * n), values(n), work(n);
            ASSERT_TRUE(symmetric_eigen(c, n, v, values, work));
            EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
            Matrix gram(n * n, 0.0), rebuilt(n * n, 0.0);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t k = 0; k < n; ++k) {
                        // Column i of v is eigenvector i, so gram is V^T V and rebuilt is V
                        // diag(values) V^T; they should come out as the identity and c.
                        gram[i * n + j] += v[k * n + i] * v[k * n + j];
                        rebuilt[i * n + j] += v[i * n + k] * values[k] * v[j * n + k];
                    }
            for (std::size_t i = 0; i < n; ++i)
                gram[i * n + i] -= 1.0;
            for (std::size_t i = 0; i < n * n; ++i)
                rebuilt[i] -= c[i];
            EXPECT_LT(largest_abs(gram), 1e-14 * std::max<double>(1.0, static_cast<double>(n) / 10))
                << n;
            EXPECT_LT(largest_abs(rebuilt), 1e-12 * largest_abs(c)) << n;
        }
    }
}

TEST(SymmetricEigen, RefusesWhatIsNotFinite) {
    const Matrix c = {1.0, std::nan(""), std::nan(""), 1.0};
    Matrix v(4), values(2), work(2);
    EXPECT_FALSE(symmetric_eigen(c, 2, v, values, work));
}

// The tutorial's equations, written out anew: the weights from the C
// library's log, C^(-1/2) formed as B D^-1 B^T, y_i = (x_i - m) / sigma.
struct Reference {
    Matrix mean, C, p_sigma, p_c;
    double sigma;
};

// Computes one update from the state before it and returns the new state, leaving its arguments
// unchanged. x holds one point per row, order[i] is the row of the i-th best point, g counts
// generations from 0, and D holds the square roots of C's eigenvalues.
[[nodiscard]] Reference tutorial_update(std::size_t n, std::size_t lambda, const Matrix& mean,
                                        double sigma, const Matrix& C, const Matrix& B,
                                        const Matrix& D, const Matrix& p_sigma, const Matrix& p_c,
                                        const Matrix& x, const std::vector<std::size_t>& order,
                                        std::uint64_t g) {
    const std::size_t mu = lambda / 2;
    const double nd = static_cast<double>(n);
    std::vector<double> wp(lambda);
    // Positive for the better half: with lambda = 10, log 5.5 - log 5 is above zero and log 5.5 -
    // log 6 below. An odd lambda has a middle weight of 0, as with 15, where rank 8 gives log 8 -
    // log 8.
    for (std::size_t i = 0; i < lambda; ++i)
        wp[i] = std::log((lambda + 1) / 2.0) - std::log(static_cast<double>(i + 1));
    double sp = 0, sp2 = 0, sn = 0, sn2 = 0;
    for (std::size_t i = 0; i < lambda; ++i)
        (i < mu ? sp : sn) += wp[i], (i < mu ? sp2 : sn2) += wp[i] * wp[i];
    // The squared sum over the sum of squares is an effective number of points: mu for equal
    // weights, fewer for unequal ones, about 3.17 of 5 for lambda = 10.
    const double mueff = sp * sp / sp2, mueff_minus = sn2 > 0 ? sn * sn / sn2 : 0.0;
    const double c1 = 2 / ((nd + 1.3) * (nd + 1.3) + mueff);
    const double cmu =
        std::min(1 - c1, 2 * (mueff - 2 + 1 / mueff) / ((nd + 2) * (nd + 2) + mueff));
    const double cs = (mueff + 2) / (nd + mueff + 5);
    const double ds = 1 + 2 * std::max(0.0, std::sqrt((mueff - 1) / (nd + 1)) - 1) + cs;
    const double cc = (4 + mueff / nd) / (nd + 4 + 2 * mueff / nd);
    // Approximates the expected length of a standard normal vector: for n = 1 it gives 1 - 1/4 +
    // 1/21, about 0.798.
    const double chi = std::sqrt(nd) * (1 - 1 / (4 * nd) + 1 / (21 * nd * nd));
    // The negative weights are scaled to sum to minus the smallest of three limits; the last limit
    // serves to keep C positive definite.
    const double neg =
        std::min({1 + c1 / cmu, 1 + 2 * mueff_minus / (mueff + 2), (1 - c1 - cmu) / (nd * cmu)});
    std::vector<double> w(lambda);
    // The positive weights sum to 1. sn is negative, so dividing by -sn keeps the other weights
    // negative.
    for (std::size_t i = 0; i < lambda; ++i)
        w[i] = wp[i] >= 0 ? wp[i] / sp : neg * wp[i] / -sn;
    Matrix inv_sqrt(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = 0; k < n; ++k)
                inv_sqrt[i * n + j] += B[i * n + k] / D[k] * B[j * n + k];
    auto apply = [&](const Matrix& m, const double* v) {
        Matrix r(n, 0.0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                r[i] += m[i * n + j] * v[j];
        return r;
    };
    std::vector<Matrix> y(lambda, Matrix(n));
    // Steps from the old mean in units of sigma, best point first, so that y[i] goes with w[i].
    for (std::size_t i = 0; i < lambda; ++i)
        for (std::size_t k = 0; k < n; ++k)
            y[i][k] = (x[order[i] * n + k] - mean[k]) / sigma;
    Matrix yw(n, 0.0);
    for (std::size_t i = 0; i < mu; ++i)
        for (std::size_t k = 0; k < n; ++k)
            yw[k] += w[i] * y[i][k];
    Reference r{mean, C, p_sigma, p_c, sigma};
    for (std::size_t k = 0; k < n; ++k)
        r.mean[k] += sigma * yw[k];
    // C^(-1/2) takes scale and correlation out of the mean step, so the length of p_sigma can be
    // compared with chi: a longer path raises sigma, a shorter one lowers it.
    const Matrix white = apply(inv_sqrt, yw.data());
    double norm = 0;
    for (std::size_t k = 0; k < n; ++k) {
        r.p_sigma[k] = (1 - cs) * p_sigma[k] + std::sqrt(cs * (2 - cs) * mueff) * white[k];
        norm += r.p_sigma[k] * r.p_sigma[k];
    }
    norm = std::sqrt(norm);
    r.sigma = sigma * std::exp(cs / ds * (norm / chi - 1));
    // The square root corrects for a path that started at zero and has had only g + 1 updates. If
    // the path is still too long, hs = 0 keeps this step out of p_c.
    const double hs = norm / std::sqrt(1 - std::pow(1 - cs, 2.0 * static_cast<double>(g + 1))) <
                              (1.4 + 2 / (nd + 1)) * chi
                          ? 1.0
                          : 0.0;
    for (std::size_t k = 0; k < n; ++k)
        r.p_c[k] = (1 - cc) * p_c[k] + hs * std::sqrt(cc * (2 - cc) * mueff) * yw[k];
    double wsum = 0;
    for (double v : w)
        wsum += v;
    // Nonzero only when hs is 0: it makes up for the variance that p_c then lacks in the rank-one
    // term.
    const double delta = (1 - hs) * cc * (2 - cc);
    for (std::size_t a = 0; a < n; ++a)
        for (std::size_t b = 0; b < n; ++b) {
            double rank = 0;
            for (std::size_t i = 0; i < lambda; ++i) {
                double wi = w[i];
                if (wi < 0) {
                    const Matrix cy = apply(inv_sqrt, y[i].data());
                    double s = 0;
                    for (double v : cy)
                        s += v * v;
                    // Dividing by the step's squared length under the old C, times n, keeps a
                    // far-out bad point from removing more variance than one of typical length.
                    wi *= nd / s;
                }
                rank += wi * y[i][a] * y[i][b];
            }
            // Reads the old C but the new p_c, so the path has to be updated before this loop.
            r.C[a * n + b] = (1 + c1 * delta - c1 - cmu * wsum) * C[a * n + b] +
                             c1 * r.p_c[a] * r.p_c[b] + cmu * rank;
        }
    return r;
}

// The gap is relative to the largest entry of b, so small entries are judged on the scale of the
// whole array.
[[nodiscard]] double relative_gap(const Matrix& a, const Matrix& b) {
    double gap = 0, scale = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        gap = std::max(gap, std::fabs(a[i] - b[i]));
        scale = std::max(scale, std::fabs(b[i]));
    }
    return gap / scale;
}

// path scales the random entries of both evolution paths. A large one, such as 5 for d = 10, where
// chi is about 3.08, makes hs = 0 likely in the reference.
struct FixedState {
    std::size_t d, lambda;
    double condition, path;
    std::uint64_t generation;
};

TEST(Cma, UpdateMatchesTheTutorialsEquations) {
    const FixedState states[] = {{1, 4, 1.0, 0.1, 0},
                                 {2, 6, 1e3, 3.0, 1},
                                 {5, 8, 1.0, 0.5, 7},
                                 {10, 10, 1e6, 5.0, 40},
                                 {40, 15, 1e2, 1.0, 300}};
    std::mt19937_64 rng(29);
    std::normal_distribution<double> normal;
    for (const FixedState& s : states) {
        const std::size_t d = s.d;
        Matrix mean(d), C = spd(d, s.condition, rng), B(d * d), D(d), ps(d), pc(d);
        for (std::size_t k = 0; k < d; ++k)
            mean[k] = normal(rng), ps[k] = s.path * normal(rng), pc[k] = s.path * normal(rng);
        const double sigma = 0.3;
        // The state works on the arrays above, so later calls change them in place, while the
        // local sigma keeps the old value for the reference.
        CmaState state{mean, sigma, C, B, D, ps, pc};
        Matrix work(d);
        ASSERT_TRUE(cma_decompose(state, work));
        Pcg64 generator = Pcg64::with_seed(d);
        NormalDraws normals(generator);
        Matrix z(s.lambda * d), x(s.lambda * d), columns(d * d);
        cma_sample(normals, state, s.lambda, z, x, columns);
        std::vector<std::size_t> order(s.lambda);
        std::iota(order.begin(), order.end(), 0);
        // No objective is evaluated: any permutation serves as a ranking, as long as both sides
        // get the same one.
        std::shuffle(order.begin(), order.end(), rng);
        const Reference want =
            tutorial_update(d, s.lambda, mean, sigma, C, B, D, ps, pc, x, order, s.generation);
        Matrix weights(s.lambda), update_work(cma_update_work(d, s.lambda));
        const CmaParameters p = cma_parameters(d, s.lambda, weights);
        cma_update(p, weights, state, z, order, s.generation, update_work);
        EXPECT_LT(relative_gap(mean, want.mean), 1e-13) << d;
        EXPECT_LT(relative_gap(C, want.C), 1e-13) << d;
        EXPECT_LT(relative_gap(ps, want.p_sigma), 1e-13) << d;
        EXPECT_LT(relative_gap(pc, want.p_c), 1e-13) << d;
        EXPECT_LT(std::fabs(state.sigma - want.sigma) / want.sigma, 1e-13) << d;
        // Symmetry has to hold to the last bit, not merely within a tolerance.
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(C[i * d + j]),
                          std::bit_cast<std::uint64_t>(C[j * d + i]));
        // The new factorisation: orthonormal B with B D^2 B^T = C.
        ASSERT_TRUE(cma_decompose(state, work));
        Matrix gram(d * d, 0.0), rebuilt(d * d, 0.0);
        for (std::size_t i = 0; i < d; ++i)
            for (std::size_t j = 0; j < d; ++j)
                for (std::size_t k = 0; k < d; ++k) {
                    // The 1 of the identity is taken off once, at k = 0, so the finished sum is
                    // the error itself.
                    gram[i * d + j] += B[k * d + i] * B[k * d + j] - (i == j && k == 0 ? 1.0 : 0.0);
                    rebuilt[i * d + j] += B[i * d + k] * D[k] * D[k] * B[j * d + k];
                }
        EXPECT_LT(largest_abs(gram), 1e-14) << d;
        for (std::size_t i = 0; i < d * d; ++i)
            rebuilt[i] -= C[i];
        EXPECT_LT(largest_abs(rebuilt), 1e-12 * largest_abs(C)) << d;
    }
}

TEST(Cma, ParametersOfTheDefaultPopulation) {
    // These agree with 4 + floor(3 ln n): for n = 10, 3 ln 10 is about 6.9, which gives 10.
    EXPECT_EQ(cma_default_lambda(1), 4u);
    EXPECT_EQ(cma_default_lambda(10), 10u);
    EXPECT_EQ(cma_default_lambda(100), 17u);
    Matrix w(10);
    const CmaParameters p = cma_parameters(10, 10, w);
    EXPECT_EQ(p.mu, 5u);
    EXPECT_NEAR(std::accumulate(w.begin(), w.begin() + 5, 0.0), 1.0, 1e-15);
    // Sorted when read from the back means that the weights never rise with rank.
    EXPECT_TRUE(std::is_sorted(w.rbegin(), w.rend()));
    EXPECT_NEAR(p.mu_eff, 3.1672992, 1e-6);
    EXPECT_GE(p.eigen_interval, 1u);
}

// The polar method's draws: their first moments, and every word used.
TEST(Cma, NormalDrawsAreStandard) {
    Pcg64 generator = Pcg64::with_seed(5);
    NormalDraws normals(generator);
    constexpr int count = 400000;
    double sum = 0, squares = 0, fourth = 0;
    for (int i = 0; i < count; ++i) {
        const double v = normals.next();
        sum += v, squares += v * v, fourth += v * v * v * v;
    }
    // Each bound is five standard errors. For a standard normal the variances of v, v^2 and v^4
    // are 1, 2 and 105 - 9 = 96, so the fourth moment may be off by about 0.077.
    EXPECT_NEAR(sum / count, 0.0, 5 * std::sqrt(1.0 / count));
    EXPECT_NEAR(squares / count, 1.0, 5 * std::sqrt(2.0 / count));
    EXPECT_NEAR(fourth / count, 3.0, 5 * std::sqrt(96.0 / count));
}

} // namespace
} // namespace kovalin::test
