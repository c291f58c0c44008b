// Which block step the partition runs: decided once per process.
#include "kernels/arrange.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace kovalin::arrange {
namespace {

constexpr Isa paths[] = {Isa::scalar, Isa::avx2, Isa::avx512};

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
#if defined(__x86_64__)
    // libgcc's check includes the operating system's support for the state.
    __builtin_cpu_init();
    switch (isa) {
    case Isa::scalar:
        return true;
    case Isa::avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    case Isa::avx512:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    }
    // Reached only by a value outside the enumerators.
    return false;
#else
    return isa == Isa::scalar;
#endif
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
