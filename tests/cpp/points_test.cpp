/*
 * Checks the batched point computation in its three stages: planning from the views, checking the
 * noise against the plan, and filling a buffer of samples by directions by dimensions. Views carry
 * byte strides, so one small array can be read transposed, repeated or backwards. Shape errors
 * come back as values with fixed messages, while an empty block is accepted by the plan and raises
 * a fault in the fill.
 */
#include <gtest/gtest.h>

#include "core/fault.hpp"
#include "fault_message.hpp"
#include "kernels/points.hpp"

namespace kovalin::test {
namespace {

const std::byte* bytes(const double* p) {
    return reinterpret_cast<const std::byte*>(p);
}

TEST(Points, ElementRuleOverStridedViews) {
    const double x0[] = {1.0, 2.0};
    const double directions[] = {0.5, 0.25, 3.0, 1.0}; // read transposed: rows (0.5, 3), (0.25, 1)
    const double env[] = {0.1, 0.2};                   // one row, broadcast over 3 samples
    const double noise[] = {3.0, 2.0, 1.0};            // read reversed: 1, 2, 3
    const VectorView x0_view{bytes(x0), 2, 8, true};
    // Row stride 8 and column stride 16 put element (j, k) at directions[j + 2 * k].
    const MatrixView dir_view{bytes(directions), 2, 2, 8, 16};
    // A row stride of 0 makes all three rows read the same two values.
    const MatrixView env_view{bytes(env), 3, 2, 0, 8};
    auto plan = plan_batched_points(x0_view, dir_view, env_view);
    ASSERT_TRUE(plan.ok());
    // Starts at the last element and steps back 8 bytes at a time.
    const Noise n = VectorView{bytes(noise + 2), 3, -8, false};
    ASSERT_FALSE(check_noise(plan.value(), n));
    auto buffer = allocate_batched_points(plan.value());
    // 3 samples * 2 directions * 2 dimensions.
    ASSERT_EQ(buffer.length(), 12u);
    fill_batched_points(plan.value(), n, std::span(buffer.data(), buffer.length()));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j)
            for (int k = 0; k < 2; ++k) {
                const double dir = directions[j + 2 * k];
                // The grouping matters because the comparison is exact: another order of additions
                // may round differently. For i = 2, j = 1, k = 1 it is ((1 * 3) + 2) + 0.2, stored
                // at index 11.
                const double expected = ((dir * noise[2 - i]) + x0[k]) + env[k];
                EXPECT_EQ(buffer.data()[(i * 2 + j) * 2 + k], expected) << i << j << k;
            }
}

TEST(Points, ChecksInOrder) {
    const double data[6] = {};
    const VectorView x0{bytes(data), 3, 8, true};
    const MatrixView m3{bytes(data), 2, 3, 24, 8};
    const MatrixView m2{bytes(data), 3, 2, 16, 8};
    // The widths disagree here too, 3 against 2, so this also fixes that contiguity is reported
    // first.
    EXPECT_STREQ(plan_batched_points(VectorView{bytes(data), 3, -8, false}, m2, m2).error().message,
                 "The given array is not contiguous");
    EXPECT_STREQ(plan_batched_points(x0, m3, m2).error().message,
                 "Dimension mismatch between x0, directions, and env_noise_samples.");
    auto plan = plan_batched_points(x0, m3, m3);
    ASSERT_TRUE(plan.ok());
    // The plan has 2 samples of dimension 3, so a vector of 3 is too long.
    EXPECT_STREQ(check_noise(plan.value(), Noise{VectorView{bytes(data), 3, 8, true}})->message,
                 "noise_samples must have length n_samples.");
    // 3 by 2 holds as many values as the required 2 by 3, so the shape itself has to be compared.
    EXPECT_STREQ(check_noise(plan.value(), Noise{m2})->message,
                 "noise_samples must have shape (n_samples, d).");
}

TEST(Points, EmptyBlocksAreAnInternalFailure) {
    const double data[3] = {};
    const VectorView x0{bytes(data), 3, 8, true};
    const MatrixView none{bytes(data), 0, 3, 24, 8};
    const MatrixView env{bytes(data), 1, 3, 24, 8};
    auto plan = plan_batched_points(x0, none, env);
    ASSERT_TRUE(plan.ok());
    EXPECT_EQ(test::fault_message_of([&] {
                  // One sample times zero directions leaves no output, hence the empty span.
                  fill_batched_points(plan.value(), Noise{VectorView{bytes(data), 1, 8, true}}, {});
              }),
              "chunk_size must not be zero");
}

} // namespace
} // namespace kovalin::test
