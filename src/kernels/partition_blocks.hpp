// The partition's block step: four values at a time with 256-bit vectors,
// leaving memory exactly as the scalar loop in arrange.hpp does. The loop
// here runs the scalar steps and hands the stretches where blocks may run
// to a Step (block_step_avx512.hpp, block_step_avx2.hpp).
//
// With P the value that belongs at position c and H = r - 1 the hole, the
// scalar loop does for each x = base[r] passing the test g:
//     base[H] = P; base[c] = x; if (g) { ++c; P = base[c]; } else P = x;
// Passing values keep their order at [0, c); every step appends P to the
// queue [c + 1, H), and each passing value takes the next queued value as P.
// So over x0..x3 with queue values q1..q4 = base[c + 1 .. c + 4]:
//     y_i = g_i ? q_(passes among x0..x_i) : x_i        (an expand)
//     base[H .. H + 3] = (P, y0, y1, y2); P = y3
//     base[c .. c + m) = the passing x_i in order      (a compress)
// The four queue values stay in a register, moved on by the block's passes
// with the four that follow them, so that no load reads what a store of the
// last blocks wrote: a load across an earlier store's edge (a masked store's
// included) waits for that store to reach the cache, which took the block
// from about 4 cycles a value to 11. Blocks run while the eight queue values
// after c are settled (c + 8 < H); the scalar step runs otherwise and for the
// last values. Blocks keep P in a register and put it back at base[c] when
// they stop; the scalar step keeps it there.
#pragma once

#include <cstddef>

#include "kernels/stop_points.hpp"

namespace kovalin::arrange::blocks {

// A Step has may_start(hole) (whether blocks may start with the hole's
// stores there) and run<Test>(base, c, H, r, limit, pivot), which runs
// blocks while r + 4 <= limit and c + 8 < H, and puts P back at base[c].
// Returns c: base[0, c) passes `test`. `hold` is base[0], placed last.
template <class Step, class Test>
inline std::size_t partition(double* base, std::size_t len, double pivot_value, Test test,
                             std::size_t look_every) {
    const double hold = base[0];
    std::size_t c = 0, H = 0, r = 1, next_look = look_every;
    while (r < len) {
        if (r >= next_look) {
            // The blocks leave memory as the scalar loop would: the loop can
            // stop here, or go on.
            stop_if_requested();
            next_look += look_every;
        }
        // The blocks run up to the next look at the stop flag.
        const std::size_t limit = len < next_look ? len : next_look;
        if (r + 4 <= limit && c + 8 < H && Step::may_start(base + H)) {
            Step::template run<Test>(base, c, H, r, limit, pivot_value);
            continue;
        }
        // The scalar loop's own step, branch-free: base[c] holds P here.
        const double x = base[r];
        const bool g = test(x, pivot_value);
        base[H] = base[c];
        base[c] = x;
        H = r++;
        c += g;
    }
    const bool g = test(hold, pivot_value);
    base[H] = base[c];
    base[c] = hold;
    return c + g;
}

} // namespace kovalin::arrange::blocks
