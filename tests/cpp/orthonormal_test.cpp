#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels/orthonormal.hpp"

namespace kovalin::test {
namespace {

[[nodiscard]] long double dot(const double* a, const double* b, std::size_t d) {
    long double sum = 0.0L;
    for (std::size_t k = 0; k < d; ++k)
        sum += static_cast<long double>(a[k]) * b[k];
    return sum;
}

struct Shape {
    std::size_t m, d;
    double spread; // rows = a common row + spread * noise: small means nearly dependent
};

// Q Q^T = I, and A = L Q with L lower triangular with a positive diagonal:
// row j of Q spans what rows 0..j of A span beyond rows 0..j-1.
TEST(Orthonormal, RowsAreTheQOfAPositiveDiagonalQR) {
    const Shape shapes[] = {{1, 1, 1.0},   {1, 7, 1.0},  {3, 5, 1.0},    {4, 400, 1.0},
                            {40, 40, 1.0}, {6, 6, 1e-6}, {120, 200, 1.0}};
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    for (const Shape& s : shapes) {
        std::vector<double> common(s.d), a(s.m * s.d);
        for (double& v : common)
            v = normal(rng);
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i] = common[i % s.d] + s.spread * normal(rng);
        std::vector<double> q = a;
        ASSERT_TRUE(orthonormalise_rows(q, s.m, s.d)) << s.m << " x " << s.d;
        for (std::size_t i = 0; i < s.m; ++i) {
            for (std::size_t j = 0; j < s.m; ++j) {
                const long double qq = dot(&q[i * s.d], &q[j * s.d], s.d);
                EXPECT_NEAR(static_cast<double>(qq), i == j ? 1.0 : 0.0, 1e-14);
                // L[i][j] = a_i . q_j: zero above the diagonal, positive on it.
                const long double l = dot(&a[i * s.d], &q[j * s.d], s.d);
                const long double scale = std::sqrt(dot(&a[i * s.d], &a[i * s.d], s.d));
                if (j > i) {
                    EXPECT_NEAR(static_cast<double>(l / scale), 0.0, 1e-9);
                } else if (j == i) {
                    EXPECT_GT(l, 0.0L);
                }
            }
        }
    }
}

TEST(Orthonormal, DependentOrTooManyRowsAreRefused) {
    std::vector<double> twice = {1.0, 2.0, 3.0, 2.0, 4.0, 6.0};
    EXPECT_FALSE(orthonormalise_rows(twice, 2, 3));
    std::vector<double> zero = {0.0, 0.0};
    EXPECT_FALSE(orthonormalise_rows(zero, 1, 2));
    std::vector<double> wide(6, 1.0);
    EXPECT_FALSE(orthonormalise_rows(wide, 3, 2));
    std::vector<double> infinite = {INFINITY, 1.0};
    EXPECT_FALSE(orthonormalise_rows(infinite, 1, 2));
}

// The same input gives the same bits: nothing depends on memory layout or
// threads, and the sum order is fixed.
TEST(Orthonormal, TheSameRowsGiveTheSameBits) {
    std::mt19937_64 rng(9);
    std::normal_distribution<double> normal;
    std::vector<double> a(30 * 50);
    for (double& v : a)
        v = normal(rng);
    std::vector<double> first = a, second = a;
    ASSERT_TRUE(orthonormalise_rows(first, 30, 50));
    ASSERT_TRUE(orthonormalise_rows(second, 30, 50));
    EXPECT_EQ(first, second);
}

} // namespace
} // namespace kovalin::test
