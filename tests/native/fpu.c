/* Loaded with ctypes by the tests: the x86-64 SSE control register, as a
 * library built with fast-math leaves it (flush-to-zero, denormals-are-zero). */
#include <xmmintrin.h>

unsigned get_mxcsr(void) { return _mm_getcsr(); }
void set_mxcsr(unsigned value) { _mm_setcsr(value); }
