// The floating-point environment every computation runs in.
//
// Results are fixed bit for bit, so they must not depend on the environment
// of the thread that happens to compute them: a caller may have changed the
// rounding mode (fesetround), or a library built with fast-math may have set
// flush-to-zero and denormals-are-zero on the loading thread, while the pool's
// workers have their own. Every computation therefore runs in the default
// environment: round to nearest, no flush-to-zero, no denormals-are-zero, all
// exceptions masked. On x86-64 that is one control register (MXCSR), so
// entering and leaving costs a couple of register moves.
#pragma once

#if defined(__x86_64__)
#include <immintrin.h>
#else
#include <cfenv>
#endif

namespace kovalin {

#if defined(__x86_64__)
// Round to nearest, all exceptions masked, FTZ and DAZ off, no flags raised.
inline constexpr unsigned default_mxcsr = 0x1F80;
#endif

// Sets the default environment on this thread (for the pool's workers).
inline void use_default_floating_point() noexcept {
#if defined(__x86_64__)
    _mm_setcsr(default_mxcsr);
#else
    std::fesetenv(FE_DFL_ENV);
#endif
}

// Sets the default environment for its lifetime and then restores the one it
// found, exactly (flags included), on every path out.
class DefaultFloatingPoint {
  public:
    DefaultFloatingPoint() noexcept {
#if defined(__x86_64__)
        saved_ = _mm_getcsr();
#else
        std::fegetenv(&saved_);
#endif
        use_default_floating_point();
    }
    DefaultFloatingPoint(const DefaultFloatingPoint&) = delete;
    DefaultFloatingPoint& operator=(const DefaultFloatingPoint&) = delete;
    ~DefaultFloatingPoint() {
#if defined(__x86_64__)
        _mm_setcsr(saved_);
#else
        std::fesetenv(&saved_);
#endif
    }

  private:
#if defined(__x86_64__)
    unsigned saved_;
#else
    std::fenv_t saved_;
#endif
};

} // namespace kovalin
