// The first selection round of a replicate's two resamples, taken while the
// values are gathered.
//
// Where both selections start with a round that keeps only the values in
// front of its pivot (kernels/front_partition.hpp), the round need not wait
// for the resample: its pivot is chosen from the drawn indices, and each
// gathered value is kept or dropped as it is fetched, so the resamples are
// never written whole and the round's own pass over them is gone. The round
// keeps what front::keep() keeps, in the same order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kernels/arrange.hpp"
#include "kernels/front_partition.hpp"
#include "kernels/keep_steps.hpp"
#include "kernels/stop_points.hpp"

namespace kovalin::gathered {

// A resample seen through its indices: value j is fetch(indices[j]).
template <class Fetch>
struct Resample {
    const std::uint64_t* indices;
    Fetch fetch;
    [[nodiscard]] double operator[](std::size_t j) const noexcept { return fetch(indices[j]); }
};

#if defined(__x86_64__)

// Whether a replicate of n values with tail position t takes its first
// rounds here: the selections that start with a round keeping its front
// first (kernels/front_partition.hpp).
[[nodiscard]] inline bool takes_first_rounds(std::size_t n, std::size_t t) noexcept {
    return t != 0 && arrange::keeps_first(n, t);
}

#define KOVALIN_GATHER_AVX2 [[gnu::target("avx2,popcnt")]]

// One side's round: its pivot's position and value, the value held aside,
// the value that takes the pivot's place in the stream, and its front.
struct Side {
    std::size_t pivot;
    double pivot_value;
    double hold;
    double first;
    double* out;
    std::size_t kept = 0;

    template <class R>
    Side(const R& resample, std::size_t n, double* front)
        : pivot(arrange::pivot(resample, 0, n)), pivot_value(resample[pivot]),
          hold(pivot == 1 ? resample[0] : resample[1]), first(resample[0]), out(front) {}

    // Stream position j, whose value is x unless the pivot stood there.
    void step(std::size_t j, double x) noexcept {
        const double value = j == pivot ? first : x;
        out[1 + kept] = value;
        kept += value < pivot_value;
    }

    // front::keep()'s close: the held value, then the pivot behind the kept ones.
    [[nodiscard]] std::size_t close() noexcept {
        out[1 + kept] = hold;
        kept += hold < pivot_value;
        out[0] = out[kept];
        out[kept] = pivot_value;
        return kept;
    }
};

struct Kept {
    std::size_t candidate, incumbent;
};

// The first round of both selections (takes_first_rounds(n, t)), from the
// inputs through `indices` (n of them): writes each side's front as
// partition() leaves it to out_c[0, c] and out_p[0, c'] and returns c and
// c', the values passing the test. Where c < t (the round goes on to the
// right) that side's resample must be gathered whole and selected afresh.
template <class Inputs>
KOVALIN_GATHER_AVX2 Kept first_rounds(const Inputs& borrowed, const std::uint64_t* indices,
                                      std::size_t n, double* out_c, double* out_p) {
    using Steps = arrange::keep_steps::Avx2;
    // A copy, so that the stores to the fronts do not make each step read
    // the inputs' addresses again.
    const Inputs inputs = borrowed;
    const auto candidate = [&](std::uint64_t i) { return inputs.candidate(i); };
    const auto incumbent = [&](std::uint64_t i) { return inputs.incumbent(i); };
    Side c(Resample<decltype(candidate)>{indices, candidate}, n, out_c);
    Side p(Resample<decltype(incumbent)>{indices, incumbent}, n, out_p);
    const __m256d pivot_c = _mm256_set1_pd(c.pivot_value);
    const __m256d pivot_p = _mm256_set1_pd(p.pivot_value);
    const auto scalar_step = [&](std::size_t j) {
        const std::uint64_t i = indices[j];
        c.step(j, inputs.candidate(i));
        p.step(j, inputs.incumbent(i));
    };
    // The stream is positions [2, n); the vector steps run between the
    // pivots' positions, where both sides take the gathered values as they
    // are, and between the looks for a stop.
    const std::size_t near = std::min(c.pivot, p.pivot), far = std::max(c.pivot, p.pivot);
    std::size_t j = 2, next_look = gather_stop_span;
    while (j < n) {
        if (j >= next_look) {
            stop_if_requested();
            next_look += gather_stop_span;
        }
        const std::size_t pivot_at = near >= j ? near : far >= j ? far : n;
        const std::size_t stop = std::min(pivot_at, next_look);
        for (; j + 4 <= stop; j += 4) {
            const std::uint64_t i0 = indices[j], i1 = indices[j + 1], i2 = indices[j + 2],
                                i3 = indices[j + 3];
            const __m256d x = _mm256_set_pd(inputs.candidate(i3), inputs.candidate(i2),
                                            inputs.candidate(i1), inputs.candidate(i0));
            const __m256d y = _mm256_set_pd(inputs.incumbent(i3), inputs.incumbent(i2),
                                            inputs.incumbent(i1), inputs.incumbent(i0));
            c.kept += Steps::keep_four<arrange::Less>(x, pivot_c, c.out + 1 + c.kept);
            p.kept += Steps::keep_four<arrange::Less>(y, pivot_p, p.out + 1 + p.kept);
        }
        for (; j < stop; ++j)
            scalar_step(j);
        if (j == pivot_at && j < n) scalar_step(j++);
    }
    return {c.close(), p.close()};
}

#undef KOVALIN_GATHER_AVX2

#endif

} // namespace kovalin::gathered
