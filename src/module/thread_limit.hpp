// The cap on the pool's workers that Python code sets (kovalin.set_num_threads,
// threadpoolctl's limits). The pure-Python package keeps it as the int
// `limit` of its module kovalin._threads; each parallel call reads it there,
// so that _kovalin gains no attribute for it.
#pragma once

#include <cstddef>

namespace kovalin::py {

// The cap (0: none, also when the package is not imported). Runs no Python code
// and leaves no exception set.
[[nodiscard]] std::size_t requested_worker_limit() noexcept;

} // namespace kovalin::py
