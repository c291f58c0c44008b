#include "kernels/points.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/fault.hpp"
#include "kernels/allocation.hpp"
#include "kernels/u128.hpp"
#include "parallel/pool.hpp"

namespace kovalin {
namespace {

constexpr u128 max_signed_size = (u128{1} << 63) - 1;

[[nodiscard]] std::string shape_text(u128 rows, std::size_t d) {
    std::string text = "(";
    text.append(decimal(rows)).append(", ").append(std::to_string(d)).append(")");
    return text;
}

[[nodiscard]] bool plain_row(const std::byte* row, std::ptrdiff_t column_stride) noexcept {
    return column_stride == sizeof(double) &&
           reinterpret_cast<std::uintptr_t>(row) % alignof(double) == 0;
}

// One row of output. The common case of unit-stride, aligned rows is written
// over plain pointers so the compiler can use vector instructions; the
// element rule and its rounding are the same either way.
void fill_row(double* out, const std::byte* x0, std::size_t d, const std::byte* direction,
              std::ptrdiff_t direction_stride, const std::byte* noise, std::ptrdiff_t noise_stride,
              const std::byte* env, std::ptrdiff_t env_stride) noexcept {
    if (plain_row(x0, sizeof(double)) && plain_row(direction, direction_stride) &&
        plain_row(env, env_stride) && (noise_stride == 0 || plain_row(noise, noise_stride))) {
        const auto* base = reinterpret_cast<const double*>(x0);
        const auto* dir = reinterpret_cast<const double*>(direction);
        const auto* e = reinterpret_cast<const double*>(env);
        if (noise_stride == 0) {
            const double nz = load_double(noise);
            for (std::size_t k = 0; k < d; ++k)
                out[k] = ((dir[k] * nz) + base[k]) + e[k];
        } else {
            const auto* nz = reinterpret_cast<const double*>(noise);
            for (std::size_t k = 0; k < d; ++k)
                out[k] = ((dir[k] * nz[k]) + base[k]) + e[k];
        }
        return;
    }
    for (std::size_t k = 0; k < d; ++k) {
        const auto step = static_cast<std::ptrdiff_t>(k);
        out[k] = ((load_double(direction + step * direction_stride) *
                   load_double(noise + step * noise_stride)) +
                  load_double(x0 + step * static_cast<std::ptrdiff_t>(sizeof(double)))) +
                 load_double(env + step * env_stride);
    }
}

// Where one sample's values start: its environmental noise row and its
// noise (one value for the whole row, stride 0, when the noise is 1-D).
struct SampleRows {
    const std::byte* env;
    const std::byte* noise;
    std::ptrdiff_t noise_stride;
};

[[nodiscard]] SampleRows sample_rows(const PointsPlan& plan, const Noise& noise,
                                     std::size_t i) noexcept {
    const auto sample = static_cast<std::ptrdiff_t>(i);
    const MatrixView& env = plan.env_noise_samples;
    if (const auto* vector = std::get_if<VectorView>(&noise))
        return {env.data + sample * env.row_stride, vector->data + sample * vector->stride, 0};
    const auto& matrix = std::get<MatrixView>(noise);
    return {env.data + sample * env.row_stride, matrix.data + sample * matrix.row_stride,
            matrix.col_stride};
}

// Columns [first, first + count) of the row of sample `rows` and direction j.
void fill_part(const PointsPlan& plan, const SampleRows& rows, std::size_t j, std::size_t first,
               std::size_t count, double* out) noexcept {
    const auto column = static_cast<std::ptrdiff_t>(first);
    const MatrixView& env = plan.env_noise_samples;
    const MatrixView& directions = plan.directions;
    const std::byte* direction = directions.data +
                                 static_cast<std::ptrdiff_t>(j) * directions.row_stride +
                                 column * directions.col_stride;
    fill_row(out, plan.x0.bytes() + column * static_cast<std::ptrdiff_t>(sizeof(double)), count,
             direction, directions.col_stride, rows.noise + column * rows.noise_stride,
             rows.noise_stride, rows.env + column * env.col_stride, env.col_stride);
}

// Values [begin, end) of the output, in order: the rows they cover, the
// first and the last possibly in part.
void fill_values(const PointsPlan& plan, const Noise& noise, std::size_t begin, std::size_t end,
                 double* out) noexcept {
    const std::size_t row = begin / plan.d;
    std::size_t first = begin % plan.d, sample = row / plan.n_dirs, j = row % plan.n_dirs;
    SampleRows rows = sample_rows(plan, noise, sample);
    for (std::size_t at = begin; at < end; first = 0) {
        const std::size_t count = std::min(plan.d - first, end - at);
        fill_part(plan, rows, j, first, count, out + at);
        at += count;
        if (++j == plan.n_dirs && at < end) {
            j = 0;
            rows = sample_rows(plan, noise, ++sample);
        }
    }
}

// Outputs up to this many values are filled on the calling thread: handing
// them to the pool would cost more than the fill.
constexpr std::size_t fill_here_below = std::size_t{1} << 14;

} // namespace

Outcome<PointsPlan> plan_batched_points(const VectorView& x0, const MatrixView& directions,
                                        const MatrixView& env_noise_samples) {
    auto run = x0.contiguous_slice();
    if (!run.ok()) return run.error();
    const std::size_t d = run.value().size();
    if (static_cast<std::size_t>(env_noise_samples.cols) != d ||
        static_cast<std::size_t>(directions.cols) != d)
        return CallError{CallError::Kind::value_error,
                         "Dimension mismatch between x0, directions, and env_noise_samples."};
    return PointsPlan{run.value(),
                      directions,
                      env_noise_samples,
                      d,
                      static_cast<std::size_t>(directions.rows),
                      static_cast<std::size_t>(env_noise_samples.rows)};
}

OutputBuffer allocate_batched_points(const PointsPlan& plan) {
    const u128 rows = u128{plan.n_samples} * plan.n_dirs;
    // The product of the non-zero axis lengths must be a signed size.
    const bool too_large = rows > max_signed_size ||
                           (rows == 0 ? 1 : rows) * (plan.d == 0 ? 1 : plan.d) > max_signed_size;
    if (too_large)
        Fault::raise("array shape " + shape_text(rows, plan.d) +
                     " is too large: the product of its non-zero axis lengths overflows the "
                     "signed size range");
    const u128 elements = rows * plan.d;
    if (elements >= most_floats) Fault::raise("capacity overflow");
    auto buffer = OutputBuffer::zeroed(static_cast<std::size_t>(elements));
    if (buffer.data() == nullptr)
        allocation_failed(numpy_size(elements * sizeof(double)), "an array with shape " +
                                                                     shape_text(rows, plan.d) +
                                                                     " and data type float64");
    return buffer;
}

std::optional<CallError> check_noise(const PointsPlan& plan, const Noise& noise) {
    if (const auto* matrix = std::get_if<MatrixView>(&noise)) {
        if (static_cast<std::size_t>(matrix->rows) != plan.n_samples ||
            static_cast<std::size_t>(matrix->cols) != plan.d)
            return CallError{CallError::Kind::value_error,
                             "noise_samples must have shape (n_samples, d)."};
    } else if (static_cast<std::size_t>(std::get<VectorView>(noise).length) != plan.n_samples) {
        return CallError{CallError::Kind::value_error, "noise_samples must have length n_samples."};
    }
    return std::nullopt;
}

void fill_batched_points(const PointsPlan& plan, const Noise& noise, std::span<double> out) {
    const std::size_t block_length = plan.n_dirs * plan.d; // no overflow: out exists
    if (block_length == 0) Fault::raise("chunk_size must not be zero");
    if (out.size() < fill_here_below) {
        fill_values(plan, noise, 0, out.size(), out.data());
        return;
    }
    // The output is split by values, not by rows, in parts that start on
    // page boundaries: one long row spreads over the pool like many short
    // ones, no two workers fault in the same page, and a stop (Ctrl-C) is
    // looked for between parts. Every element follows the same rule, so the
    // split never changes a bit.
    const std::size_t part = OutputBuffer::part_values(out.size());
    auto parts = [&](std::size_t begin, std::size_t end) {
        fill_values(plan, noise, begin * part, std::min(end * part, out.size()), out.data());
    };
    parallel::run((out.size() + part - 1) / part, part, parallel::RangeTask(parts));
}

} // namespace kovalin
