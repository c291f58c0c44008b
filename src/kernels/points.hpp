// Batched points along directions: row i * n_dirs + j of the output is
// ((directions[j] * noise_i) + x0) + env_noise_samples[i], coordinate by
// coordinate, each operation rounded on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <variant>

#include "core/call_error.hpp"
#include "kernels/buffer.hpp"
#include "kernels/views.hpp"

namespace kovalin {

struct PointsPlan {
    DoubleRun x0;
    MatrixView directions;
    MatrixView env_noise_samples;
    std::size_t d, n_dirs, n_samples;
};

// One value per sample, or one per sample and coordinate.
using Noise = std::variant<VectorView, MatrixView>;

// Contiguity of x0, then the column counts of the two matrices.
[[nodiscard]] Outcome<PointsPlan> plan_batched_points(const VectorView& x0,
                                                      const MatrixView& directions,
                                                      const MatrixView& env_noise_samples);

// The zero-filled output of n_samples * n_dirs rows and d columns; an
// internal failure for a shape that cannot exist, OutOfMemory when the
// allocator refuses.
[[nodiscard]] OutputBuffer allocate_batched_points(const PointsPlan& plan);

// The shape of the noise against n_samples (and d).
[[nodiscard]] std::optional<CallError> check_noise(const PointsPlan& plan, const Noise& noise);

// Writes every element, in parts of the output spread over the pool (small
// outputs on the calling thread); the split never changes a bit;
// an internal failure when a block would be empty.
void fill_batched_points(const PointsPlan& plan, const Noise& noise, std::span<double> out);

} // namespace kovalin
