// Which block step the partition runs: decided once per process.
#include "kernels/arrange.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kovalin::arrange {
namespace {

constexpr Isa paths[] = {Isa::scalar, Isa::avx2, Isa::avx512};

struct Features {
    bool avx2 = false;   // with POPCNT and BMI2
    bool avx512 = false; // F and VL, with all of avx2
};

// What the processor has and the operating system saves on a context switch
// (XCR0), read from CPUID itself: a compiler's runtime need not say (zig's
// __builtin_cpu_supports reports nothing at all).
[[nodiscard]] Features detected() noexcept {
    Features found;
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0, nullptr) < 7 || __get_cpuid(1, &a, &b, &c, &d) == 0) return found;
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return found;
    const bool popcnt = (c & bit_POPCNT) != 0;
    unsigned xcr0 = 0, xcr0_high = 0;
    asm volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
    // SSE and AVX state; then the opmasks, the upper halves of ZMM0-15, ZMM16-31.
    const bool ymm_saved = (xcr0 & 0x6u) == 0x6u;
    const bool zmm_saved = ymm_saved && (xcr0 & 0xe0u) == 0xe0u;
    __get_cpuid_count(7, 0, &a, &b, &c, &d);
    found.avx2 = ymm_saved && popcnt && (b & bit_AVX2) != 0 && (b & bit_BMI2) != 0;
    // The AVX-512 path runs the AVX2 path's keep steps and index draws too.
    found.avx512 = found.avx2 && zmm_saved && (b & bit_AVX512F) != 0 && (b & bit_AVX512VL) != 0;
#endif
    return found;
}

[[nodiscard]] Isa best_available() noexcept {
    // Widest first; scalar is the fallback that needs no check.
    return isa_available(Isa::avx512) ? Isa::avx512
           : isa_available(Isa::avx2) ? Isa::avx2
                                      : Isa::scalar;
}

// Constant-initialised, so it is already null before partition_isa's initialiser runs
// initial_path, and a message stored there is not overwritten.
const char* request_error = nullptr;

// KOVALIN_ISA, read once, before any call can partition.
[[nodiscard]] Isa initial_path() noexcept {
    const char* const text = std::getenv("KOVALIN_ISA");
    if (text == nullptr || *text == '\0') return best_available();
    for (const Isa isa : paths) {
        // The match is exact: "AVX2" in capitals fits no name and ends at the unknown-value
        // message below.
        if (std::string_view(text) != isa_name(isa)) continue;
        if (isa_available(isa)) return isa;
        // Scalar is available everywhere, so only the two vector paths get here. A usable path is
        // still returned, so partition_isa holds one this processor can run.
        request_error = isa == Isa::avx512
                            ? "KOVALIN_ISA=avx512: this processor has no AVX-512F and AVX-512VL"
                            : "KOVALIN_ISA=avx2: this processor has no AVX2";
        return best_available();
    }
    request_error = "KOVALIN_ISA must be scalar, avx2 or avx512 (or unset, for the best this "
                    "processor has)";
    return best_available();
}

} // namespace

bool isa_available(Isa isa) noexcept {
    static const Features features = detected();
    switch (isa) {
    case Isa::scalar:
        return true;
    case Isa::avx2:
        return features.avx2;
    case Isa::avx512:
        return features.avx512;
    }
    return false;
}

const char* isa_name(Isa isa) noexcept {
    switch (isa) {
    case Isa::avx2:
        return "avx2";
    case Isa::avx512:
        return "avx512";
    case Isa::scalar:
        break;
    }
    return "scalar";
}

// Runs initial_path during static initialisation, which may also set request_error.
std::atomic<Isa> partition_isa{initial_path()};

bool set_partition_path(Isa isa) noexcept {
    if (!isa_available(isa)) return false;
    // Relaxed is enough: the paths share one arrangement, so a thread still reading the old value
    // computes the same result.
    partition_isa.store(isa, std::memory_order_relaxed);
    return true;
}

const char* isa_request_error() noexcept {
    return request_error;
}

} // namespace kovalin::arrange
