// The partition of a selection round whose values behind the pivot are never
// looked at again.
//
// Only the values in front of the selected position are observable (their
// order fixes the rounding of the tail sum). Where a round goes on to the
// left part, or ends at its pivot, partition() in arrange.hpp leaves behind
// the pivot values that nothing reads again, and the round can keep only the
// values passing its test, in the order partition() leaves them: one pass
// counts them, the other writes them to the front, at the speed of a copy
// and with none of the partition's chain from one step's store to the next
// step's load. The count comes first because which way a round goes depends
// on it; it stops as soon as the left part is known to reach the position,
// which in a small tail is after a few percent of the range.
#pragma once

#include <algorithm>
#include <cstddef>

#include "kernels/arrange.hpp"
#include "kernels/keep_steps.hpp"
#include "kernels/stop_points.hpp"
#include "kernels/views.hpp"

namespace kovalin::arrange {

namespace front {

// Values counted at a time where the count may stop early.
inline constexpr size_t count_piece = 512;

[[nodiscard]] inline DoubleRun part(DoubleRun run, size_t from, size_t to) noexcept {
    return {run.bytes() + from * sizeof(double), to - from};
}

// Applies `pass(piece, start)` to stop_span-long pieces of `run`, looking for
// a stop between them.
template <class Pass>
void in_pieces(DoubleRun run, Pass pass) {
    for (size_t start = 0; start < run.size(); start += stop_span) {
        if (start > 0) stop_if_requested();
        pass(part(run, start, std::min(run.size(), start + stop_span)), start);
    }
}

// How many values of `range` pass the test against the pivot; with `whole`
// false the count may stop once it reaches `need`. Sets nan when a value
// counted is NaN.
template <class Steps, class Test>
[[nodiscard]] size_t count(DoubleRun range, double pivot_value, size_t need, bool& nan,
                           bool whole) {
    size_t passed = 0;
    in_pieces(range, [&](DoubleRun piece, size_t) {
        for (size_t i = 0; i < piece.size() && (whole || passed < need); i += count_piece)
            passed += Steps::template count<Test>(
                part(piece, i, std::min(piece.size(), i + count_piece)), pivot_value, nan);
    });
    return passed;
}

// partition() of `range` around range[p], keeping only what it leaves in
// front of the pivot, and the pivot: partition() swaps v[0] and v[p], holds
// v[1] aside, keeps the passing values of v[2, m) in order, then the held
// one if it passes, and swaps the last kept value with the pivot at v[0].
// Writes out[0, c] as partition() leaves v[0, c] and returns c. `out` may be
// the range itself: kept values are written behind the values read (the
// stream starts at v[2]), and v[0], read on the way, last.
template <class Steps, class Test>
[[nodiscard]] size_t keep(DoubleRun range, size_t p, double pivot_value, double* out) {
    const size_t m = range.size();
    const double hold = p == 1 ? range[0] : range[1];
    double* const front = out + 1;
    size_t kept = 0;
    const auto keep_piece = [&](DoubleRun piece, size_t) {
        kept += Steps::template keep<Test>(piece, pivot_value, front + kept);
    };
    if (p >= 2) {
        in_pieces(part(range, 2, p), keep_piece);
        // v[p] holds what was v[0].
        const double first = range[0];
        front[kept] = first;
        kept += Test{}(first, pivot_value);
        in_pieces(part(range, p + 1, m), keep_piece);
    } else {
        in_pieces(part(range, 2, m), keep_piece);
    }
    front[kept] = hold;
    kept += Test{}(hold, pivot_value);
    out[0] = out[kept];
    out[kept] = pivot_value;
    return kept;
}

// The left part of [lo, hi) around v[p] reaches position t when the values
// passing the test, other than the pivot itself, number t - lo or more; a
// count over the range counts the pivot too when it passes (NotGreater).
template <class Test>
[[nodiscard]] size_t need_for(const double* v, size_t lo, size_t p, size_t t) noexcept {
    return t - lo + (Test{}(v[p], v[p]) ? 1 : 0);
}

} // namespace front

// Ranges shorter than this keep partition(): counting costs about what
// keeping gains.
inline constexpr size_t front_partition_from = 32;
// Without the count, keeping gains from shorter ranges on.
inline constexpr size_t keep_first_from = 17;

// A selection round's partition of [lo, hi) around v[p], for position t in
// [lo, hi), v without NaN: on a vector path, where the round does not go on
// to the right of the pivot (c >= t - lo), it keeps only the values in front
// of the pivot, leaving what follows unspecified; otherwise it is
// partition(). Returns c as partition() does. A position in the range's
// last quarter nearly always sends the round to the right: there it does
// not count.
template <class Test>
[[nodiscard]] size_t partition_front(double* v, size_t lo, size_t hi, size_t p, size_t t) {
#if defined(__x86_64__)
    if (hi - lo >= front_partition_from && 4 * (t - lo) < 3 * (hi - lo) &&
        partition_path() != Isa::scalar) {
        using Steps = keep_steps::Avx2;
        const DoubleRun range(reinterpret_cast<const std::byte*>(v + lo), hi - lo);
        const double pivot_value = v[p];
        bool nan = false;
        const size_t need = front::need_for<Test>(v, lo, p, t);
        if (front::count<Steps, Test>(range, pivot_value, need, nan, false) >= need)
            return front::keep<Steps, Test>(range, p - lo, pivot_value, v + lo);
    }
#endif
    return partition(v, lo, hi, p, Test{});
}

#if defined(__x86_64__)
// Whether a first round of [0, hi) for position t keeps its front first
// (below), on a vector path.
[[nodiscard]] inline bool keeps_first(size_t hi, size_t t) noexcept {
    return hi >= keep_first_from && 2 * t < hi && partition_path() != Isa::scalar;
}
#endif

// A first round (lo = 0) of [0, hi) around v[p] for position t, on a vector
// path, with room for a second copy: where the round is likely to go on to
// the left (t in the first half), the values in front of the pivot are kept
// in `spare` straight away, without the count (the count would cost more
// than the rare keep thrown away), and `spare` holds the front when the
// round does not go on to the right; otherwise v is partitioned as
// partition() does. Returns c as partition() does; `kept` tells where the
// front is.
[[nodiscard]] inline size_t partition_front_keeping_first(double* v, double* spare, size_t hi,
                                                          size_t p, size_t t, bool& kept) {
    kept = false;
#if defined(__x86_64__)
    if (keeps_first(hi, t)) {
        const DoubleRun range(reinterpret_cast<const std::byte*>(v), hi);
        const size_t c = front::keep<keep_steps::Avx2, Less>(range, p, v[p], spare);
        kept = c >= t;
        if (kept) return c;
        return partition(v, 0, hi, p, Less{}); // v is as it was
    }
#endif
    return partition_front<Less>(v, 0, hi, p, t);
}

} // namespace kovalin::arrange
