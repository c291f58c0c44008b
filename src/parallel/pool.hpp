// The process-wide worker pool through which the kernels run parallel work.
//
// The calling thread hands a job over and blocks until every worker is done
// with it; it runs no task itself. While another caller's job has the
// workers, a job runs on its calling thread instead: no caller ever waits
// for another's job. A failure in any task is re-raised on the calling
// thread after the pool has stopped working on the job; tasks not yet
// started are skipped once a failure is known, or once the caller's stop
// check (core/interrupt.hpp) asks for it, and tasks that look for a stop
// (stop_if_requested) end early. Results never depend on the number of
// threads: each task writes only its own slots.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

namespace kovalin::parallel {

// A borrowed callable taking a half-open range [begin, end) of item indices.
class RangeTask {
  public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, RangeTask>)
    explicit RangeTask(F& f) noexcept
        : object_(&f),
          call_([](void* o, std::size_t b, std::size_t e) { (*static_cast<F*>(o))(b, e); }) {}
    void operator()(std::size_t begin, std::size_t end) const { call_(object_, begin, end); }

  private:
    void* object_;
    void (*call_)(void*, std::size_t, std::size_t);
};

// Runs `task` over [0, count) in parts on the pool. `cost_per_item` is a rough
// count of elementary steps per item; it decides how finely the range is split
// so that small jobs do not pay for waking many threads.
void run(std::size_t count, std::size_t cost_per_item, RangeTask task);

// The cap on the workers that any job uses, process-wide (0: no cap). The
// pool keeps its size; results never depend on the cap.
void set_worker_cap(std::size_t most) noexcept;
[[nodiscard]] std::size_t worker_cap() noexcept;

// Caps the workers at `wanted` and grows the pool towards it, up to the
// CPUs this process may run on (a larger pool, from the environment, stays
// as it is); before the pool exists, it will be created that large. Returns
// threads_in_use(), which is below `wanted` when the request was capped.
// Jobs go on while the pool grows. Call it without the interpreter lock: it
// waits for the new workers to start.
[[nodiscard]] std::size_t request_threads(std::size_t wanted);

// The pool's real size: the workers that started, or, before the pool
// exists, the size it would have now (the rule below, or a larger size that
// request_threads asked for).
[[nodiscard]] std::size_t pool_size() noexcept;

// The workers a job may use now: the pool's size under the cap.
[[nodiscard]] std::size_t threads_in_use() noexcept;

// The size rule: KOVALIN_NUM_THREADS, else OMP_NUM_THREADS (its first entry),
// else the number of CPUs this process may run on. Unusable values are skipped.
[[nodiscard]] std::size_t size_from(std::optional<std::string_view> kovalin_threads,
                                    std::optional<std::string_view> omp_threads,
                                    std::size_t affinity_cpus) noexcept;

// out[b] = f(b) for every b, in parallel.
template <class T, class F>
void map(std::span<T> out, std::size_t cost_per_item, F&& f) {
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t b = begin; b < end; ++b)
            out[b] = f(b);
    };
    run(out.size(), cost_per_item, RangeTask(body));
}

// f(i, chunk) for each consecutive chunk of `chunk_length` elements of `buffer`
// (whose size is a multiple of it), in parallel.
template <class T, class F>
void for_each_chunk(std::span<T> buffer, std::size_t chunk_length, F&& f) {
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
            f(i, buffer.subspan(i * chunk_length, chunk_length));
    };
    run(buffer.size() / chunk_length, chunk_length, RangeTask(body));
}

} // namespace kovalin::parallel
