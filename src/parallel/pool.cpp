#include "parallel/pool.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fault.hpp"
#include "core/fp_environment.hpp"
#include "core/interrupt.hpp"
#include "parallel/futex.hpp"

namespace kovalin::parallel {
namespace {

// Enough elementary steps per part that waking a thread for it pays off.
constexpr std::size_t min_part_cost = 1 << 12;
// Parts per thread, so uneven items still keep every thread busy to the end.
constexpr std::size_t parts_per_thread = 4;
// How long a worker keeps watching for the next job before it sleeps, and
// how long the caller watches for the end of a job before it sleeps: waking
// a sleeping thread costs tens of microseconds, more than a small job.
constexpr auto worker_watch = std::chrono::microseconds(50);
constexpr auto caller_watch = std::chrono::microseconds(30);

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until `done()` or until `limit` has passed; tells which.
template <class Done>
[[nodiscard]] bool watch(std::chrono::microseconds limit, Done done) noexcept {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

// Work between two looks at the stop flags: small enough that a stop (a
// failure, Ctrl-C) is acted on within about a millisecond, large enough that
// the look costs nothing.
constexpr std::size_t slice_cost = 1 << 16;
// How often the waiting caller asks the host whether to stop (Ctrl-C).
constexpr auto stop_check_period = std::chrono::milliseconds(10);

struct Job {
    Job(RangeTask task, std::size_t count, std::size_t parts, std::size_t slice) noexcept
        : task(task), count(count), parts(parts), slice(slice) {}

    RangeTask task;
    std::size_t count;
    std::size_t parts;
    std::size_t slice; // items between two looks at the flags
    std::atomic<std::size_t> next_part{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false}; // the host asked to stop: skip what has not started
    std::mutex failure_mutex;
    std::exception_ptr failure; // the first failure

    [[nodiscard]] bool ending() const noexcept {
        return failed.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed);
    }

    void run_parts() noexcept {
        try {
            for (;;) {
                if (ending()) return;
                const std::size_t part = next_part.fetch_add(1, std::memory_order_relaxed);
                if (part >= parts) return;
                const std::size_t end = (part + 1) * count / parts;
                for (std::size_t begin = part * count / parts; begin < end; begin += slice) {
                    if (ending()) return;
                    task(begin, std::min(end, begin + slice));
                }
            }
        } catch (...) {
            fault_handled();
            failed.store(true, std::memory_order_relaxed);
            const std::scoped_lock lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    }
};

// Set while this thread waits for a job of its own: a signal handler that
// the stop check runs may call back into the module.
[[gnu::tls_model("initial-exec")]] thread_local bool waiting_for_job = false;
// This thread's cap on the workers of its jobs (0: none).
[[gnu::tls_model("initial-exec")]] thread_local std::size_t worker_limit = 0;

struct alignas(64) Worker {
    Word wake{0}; // bumped once per job this worker takes part in
    std::thread thread;
};

class Pool {
  public:
    explicit Pool(std::size_t size) : workers_(new Worker[size]) {
        // Workers take no signals: they stay with the interpreter's main thread.
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            for (; size_ < size; ++size_)
                workers_[size_].thread = std::thread([this, i = size_] { work(i); });
        } catch (const std::system_error&) {
            // Fewer threads than asked for still give the same results.
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // Every worker has prepared itself before the pool is used, so none
        // needs memory for that later, when memory may have run short.
        for (std::uint32_t r; (r = ready_.load(std::memory_order_acquire)) != size_;)
            wait(ready_, r);
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    void run(std::size_t count, std::size_t cost_per_item, RangeTask task) {
        if (count == 0) return;
        const std::size_t cost = std::max<std::size_t>(cost_per_item, 1);
        const std::size_t slice = std::max<std::size_t>(slice_cost / cost, 1);
        if (waiting_for_job) {
            // Called back from a signal handler while this thread waits for
            // its own job: the workers are taken, so run it here, in slices
            // like the workers do; the results are the same.
            Job job(task, count, 1, slice);
            job.run_parts();
            if (job.failure) std::rethrow_exception(job.failure);
            return;
        }
        const std::scoped_lock one_job(call_mutex_);
        const std::size_t usable = worker_limit == 0 ? size_ : std::min(size_, worker_limit);
        const std::size_t by_cost = count > SIZE_MAX / cost ? count : count * cost / min_part_cost;
        const std::size_t parts =
            std::clamp<std::size_t>(by_cost, 1, std::min(count, usable * parts_per_thread));
        const auto wanted = static_cast<std::uint32_t>(std::min(parts, usable));
        Job job(task, count, parts, slice);
        job_ = &job;
        running_.store(wanted, std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < wanted; ++i) {
            workers_[i].wake.fetch_add(1, std::memory_order_release);
            wake_all(workers_[i].wake);
        }
        const bool stop = wait_until_done();
        job_ = nullptr;
        if (stop) throw Interrupted{};
        if (job.failure) std::rethrow_exception(job.failure);
    }

  private:
    // Waits until every woken worker has left the job; tells whether the host
    // asked to stop meanwhile (the job then skipped what had not started).
    [[nodiscard]] bool wait_until_done() noexcept {
        const auto finished = [&] { return running_.load(std::memory_order_acquire) == 0; };
        if (watch(caller_watch, finished)) return false;
        bool stop = false;
        for (std::uint32_t r; (r = running_.load(std::memory_order_acquire)) != 0;) {
            wait_for(running_, r, stop_check_period);
            if (!stop && running_.load(std::memory_order_acquire) != 0) {
                waiting_for_job = true;
                stop = stop_requested();
                waiting_for_job = false;
                if (stop) job_->stopped.store(true, std::memory_order_relaxed);
            }
        }
        return stop;
    }

    void work(std::size_t index) {
        char name[16];
        std::snprintf(name, sizeof name, "kovalin-pool-%zu", index);
        pthread_setname_np(pthread_self(), name);
        prepare_thread_for_faults();
        ready_.fetch_add(1, std::memory_order_release);
        wake_all(ready_);
        Word& wake = workers_[index].wake;
        std::uint32_t seen = 0;
        for (;;) {
            const auto posted = [&] { return wake.load(std::memory_order_acquire) != seen; };
            if (!watch(worker_watch, posted)) {
                while (!posted())
                    wait(wake, seen);
            }
            ++seen;
            // The caller's environment is not the workers' to inherit.
            use_default_floating_point();
            job_->run_parts();
            if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake_all(running_);
        }
    }

    std::unique_ptr<Worker[]> workers_;
    std::size_t size_ = 0;
    std::mutex call_mutex_; // one job at a time
    Job* job_ = nullptr;    // published to a worker by the release on its wake word
    Word running_{0};       // woken workers not yet done with the job
    Word ready_{0};         // workers that have started
};

// Never destroyed: worker threads sleep until the process ends. A child made
// by fork() has none of the parent's threads, so it drops the parent's pool
// (its locks may be in any state) and builds its own on first use.
Pool* instance = nullptr;
std::once_flag atfork_registered;

void forget_pool_in_child() noexcept {
    instance = nullptr;
}

[[nodiscard]] std::optional<std::size_t> positive(std::string_view text) noexcept {
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

[[nodiscard]] std::optional<std::string_view> environment(const char* name) noexcept {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

[[nodiscard]] std::size_t affinity_cpus() noexcept {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
    return std::max(std::thread::hardware_concurrency(), 1U);
}

[[nodiscard]] Pool& pool() {
    static std::mutex creation;
    const std::scoped_lock lock(creation);
    std::call_once(atfork_registered,
                   [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
    if (instance == nullptr) {
        auto* created = new Pool(size_from(environment("KOVALIN_NUM_THREADS"),
                                           environment("OMP_NUM_THREADS"), affinity_cpus()));
        if (created->size() == 0) {
            delete created;
            Fault::raise("could not start any worker thread");
        }
        instance = created;
    }
    return *instance;
}

} // namespace

std::size_t size_from(std::optional<std::string_view> kovalin_threads,
                      std::optional<std::string_view> omp_threads, std::size_t affinity) noexcept {
    // A thousand threads is beyond any sensible setting: treat it as a typo.
    constexpr std::size_t most = 1024;
    if (kovalin_threads) {
        if (const auto n = positive(*kovalin_threads); n && *n <= most) return *n;
    }
    if (omp_threads) {
        const auto first = omp_threads->substr(0, omp_threads->find(','));
        if (const auto n = positive(first); n && *n <= most) return *n;
    }
    return std::max<std::size_t>(affinity, 1);
}

void run(std::size_t count, std::size_t cost_per_item, RangeTask task) {
    pool().run(count, cost_per_item, task);
}

WorkerLimit::WorkerLimit(std::size_t most) noexcept : previous_(worker_limit) {
    worker_limit = most;
}

WorkerLimit::~WorkerLimit() {
    worker_limit = previous_;
}

} // namespace kovalin::parallel
