#include "parallel/pool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/fault.hpp"
#include "core/fp_environment.hpp"
#include "core/interrupt.hpp"
#include "parallel/futex.hpp"

namespace kovalin::parallel {
namespace {

// Enough elementary steps per slice, and per woken worker, that waking a
// thread for it pays off.
constexpr std::size_t min_part_cost = 1 << 12;
// Waking a sleeping thread costs 50-150 us on virtual machines, more than a
// small job, and optimisation loops call again within a millisecond or two.
// So a worker that has just worked spins for a short while, then looks for
// the next job every poll_period and sleeps in between, until watch_span has
// passed; only then does it sleep until it is woken. The short sleeps keep
// the watching workers from taking processors from the threads they wait
// for when there are fewer processors than threads. The caller, alone in
// waiting for its job, spins and then yields between looks for caller_watch
// before it sleeps: a short sleep would cost it the wake-up of its own
// processor once that has been idle.
constexpr auto worker_spin = std::chrono::microseconds(50);
constexpr auto poll_period = std::chrono::microseconds(15);
constexpr auto watch_span = std::chrono::microseconds(3000);
// Past its spin only this many workers go on watching: enough to start the
// next job at once, few enough to cost little processor time. The others
// come when the next job wakes them.
constexpr std::uint32_t most_pollers = 2;
constexpr auto caller_spin = std::chrono::microseconds(30);
constexpr auto caller_watch = std::chrono::microseconds(300);

using Clock = std::chrono::steady_clock;

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Looks for `done()` until `limit` has passed, and tells whether it came:
// spinning for the first `spin`, yielding the processor between looks after
// that, in case the thread it waits for needs this very processor.
template <class Done>
[[nodiscard]] bool watch(std::chrono::microseconds limit, Done done,
                         std::chrono::microseconds spin) noexcept {
    const auto start = Clock::now();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            cpu_relax();
        }
        const auto waited = Clock::now() - start;
        if (waited >= limit) return done();
        if (waited >= spin) sched_yield();
    }
}

// The most work between two looks at the stop flags: a stop (a failure,
// Ctrl-C) is acted on within about a millisecond.
constexpr std::size_t slice_cost = 1 << 16;
// Slices shrink as the job nears its end (each takes this share of what is
// left per worker), so that a worker preempted in its last slice holds the
// call up as little as possible.
constexpr std::size_t slices_per_worker = 2;
// How often the waiting caller asks the host whether to stop (Ctrl-C).
constexpr auto stop_check_period = std::chrono::milliseconds(5);

// One job: items [0, count) claimed in slices by the workers that join it.
struct Job {
    Job(RangeTask task, std::size_t count, std::size_t cost, std::uint32_t workers) noexcept
        : task(task), count(count), workers(workers),
          min_slice(std::max<std::size_t>(min_part_cost / cost, 1)),
          max_slice(std::max<std::size_t>(slice_cost / cost, 1)) {}

    RangeTask task;
    std::size_t count;
    std::uint32_t workers; // how many may join
    std::size_t min_slice, max_slice;
    std::atomic<std::size_t> next{0}; // first unclaimed item; beyond count once closed
    std::atomic<std::size_t> done{0}; // items finished or skipped
    std::atomic<std::uint32_t> joined{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> stopped{false}; // the host asked to stop
    Doorbell progress;                // bumped when the job ends or fails: wakes the caller
    std::mutex failure_mutex;
    std::exception_ptr failure; // the first failure

    // Claims the next slice: [begin, end), empty when none is left.
    [[nodiscard]] std::pair<std::size_t, std::size_t> claim() noexcept {
        std::size_t begin = next.load(std::memory_order_relaxed);
        for (;;) {
            if (begin >= count) return {count, count};
            const std::size_t left = count - begin;
            const std::size_t size =
                std::clamp(left / (slices_per_worker * workers), min_slice, max_slice);
            const std::size_t end = begin + std::min(size, left);
            if (next.compare_exchange_weak(begin, end, std::memory_order_relaxed))
                return {begin, end};
        }
    }

    void finished(std::size_t items) noexcept {
        if (done.fetch_add(items, std::memory_order_acq_rel) + items == count) progress.ring();
    }

    // Skips what nobody has claimed yet (after a failure or a stop).
    void close() noexcept {
        const std::size_t first = next.exchange(SIZE_MAX / 2, std::memory_order_relaxed);
        if (first < count) finished(count - first);
    }

    void run_slices() noexcept {
        for (;;) {
            if (failed.load(std::memory_order_relaxed) || stopped.load(std::memory_order_relaxed))
                return;
            const auto [begin, end] = claim();
            if (begin == end) return;
            try {
                task(begin, end);
            } catch (const Interrupted&) {
                // The caller asked to stop and closes the job itself.
            } catch (...) {
                fault_handled();
                {
                    const std::scoped_lock lock(failure_mutex);
                    if (!failure) failure = std::current_exception();
                }
                failed.store(true, std::memory_order_relaxed);
                progress.ring();
            }
            finished(end - begin);
        }
    }
};

// The cap on the workers of any job (0: none), process-wide like the pool.
std::atomic<std::size_t> worker_cap_setting{0};

// Blocks every signal on this thread while it lives, and restores the mask
// on every path out.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() noexcept {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  private:
    sigset_t previous_;
};

// Whether a thread's stack could still be mapped: tells memory that ran
// out from a limit on threads, since pthread_create says EAGAIN for both.
[[nodiscard]] bool stack_fits() noexcept {
    pthread_attr_t attributes;
    std::size_t stack = std::size_t{8} << 20;
    if (pthread_attr_init(&attributes) == 0) {
        (void)pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    }
    void* probe =
        mmap(nullptr, stack, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, stack);
    return true;
}

// Workers sleep on one word, bumped for every job, and join a job only while
// it is open: the caller waits for the items to be done, not for every woken
// worker, and a worker that wakes late finds the job closed and never
// touches it.
// A test's hold on a creation under way: with KOVALIN_TEST_HOLD_CREATION
// naming a file descriptor, the creating thread reads one byte from it once
// its first worker has started, so that a test can fork while the creation
// is open (tests/process/test_lifecycle.py). Unset, it costs a getenv.
void hold_for_test() noexcept {
    const char* const text = std::getenv("KOVALIN_TEST_HOLD_CREATION");
    if (text == nullptr) return;
    int descriptor = -1;
    const char* const end = text + std::strlen(text);
    if (const auto [at, error] = std::from_chars(text, end, descriptor);
        error != std::errc() || at != end)
        return;
    char byte = 0;
    while (read(descriptor, &byte, 1) < 0 && errno == EINTR) {
    }
}

class Pool {
  public:
    // `watchful`: whether waiting threads watch before they sleep; not when
    // all of them share one processor, where watching only delays the
    // thread that is waited for.
    // Starts up to `size` workers (grow()).
    Pool(std::size_t size, bool watchful) : watchful_(watchful) { grow(size); }

    // Starts workers until there are `size`; as many as could start serve,
    // with the same results. Jobs go on meanwhile: a new worker joins the
    // next one, or the open one while it has room. `start_error` says why
    // the first one that did not start failed (0 when all started).
    // Callers serialise (the creation lock).
    void grow(std::size_t size) {
        std::size_t started = size_.load(std::memory_order_relaxed);
        const std::size_t first = started;
        {
            // Workers take no signals: they stay with the interpreter's main thread.
            const AllSignalsBlocked blocked;
            for (; started < size; ++started) {
                // The pool lives until the process ends, and so do its
                // workers: nothing joins them, so they keep no handle.
                try {
                    std::thread([this, started] { work(started); }).detach();
                    if (started == first) hold_for_test();
                } catch (const std::system_error& error) {
                    start_error_ = error.code().value();
                    break;
                } catch (const std::bad_alloc&) {
                    start_error_ = ENOMEM;
                    break;
                }
            }
        }
        if (start_error_ == EAGAIN && !stack_fits()) start_error_ = ENOMEM;
        // Every worker has prepared itself before a job counts on it, so none
        // needs memory for that later, when memory may have run short.
        for (std::uint32_t r; (r = ready_.load(std::memory_order_acquire)) != started;)
            wait(ready_, r);
        size_.store(started, std::memory_order_release);
    }

    [[nodiscard]] int start_error() const noexcept { return start_error_; }

    [[nodiscard]] std::size_t size() const noexcept {
        return size_.load(std::memory_order_acquire);
    }

    void run(std::size_t count, std::size_t cost_per_item, RangeTask task) {
        if (count == 0) return;
        const std::size_t cost = std::max<std::size_t>(cost_per_item, 1);
        // Nobody ever waits for another caller's job: a caller that may hold
        // the interpreter lock would wait for a caller that may need it.
        // While the workers are taken, the job runs here, with the same results.
        const std::unique_lock one_job(call_mutex_, std::try_to_lock);
        if (!one_job.owns_lock()) {
            run_here(task, count, cost);
            return;
        }
        const std::size_t cap = worker_cap_setting.load(std::memory_order_relaxed);
        const std::size_t usable = cap == 0 ? size() : std::min(size(), cap);
        const std::size_t by_cost = count > SIZE_MAX / cost ? count : count * cost / min_part_cost;
        const auto workers = static_cast<std::uint32_t>(
            std::clamp<std::size_t>(by_cost, 1, std::min(count, usable)));
        Job job(task, count, cost, workers);
        job_.store(&job, std::memory_order_release);
        const std::uint32_t generation = next_generation();
        open_.store(generation, std::memory_order_seq_cst);
        generation_.word().store(generation, std::memory_order_seq_cst);
        // Workers still watching take the job by themselves; wake the rest,
        // in one call at most, however many it wakes.
        const std::uint32_t watching = watchers_.load(std::memory_order_seq_cst);
        if (watching < workers) generation_.notify(workers - watching);
        bool stop = false;
        {
            // The stop check may end this thread (its host is exiting): the
            // workers must be out of the job before its frame goes. A cleanup,
            // not a catch-all: that unwind must go on untouched.
            JobAbandonedOnUnwind abandoned(*this, job);
            stop = wait_until_done(job);
            abandoned.dismiss();
        }
        retire();
        if (stop) throw Interrupted{};
        if (job.failure) std::rethrow_exception(job.failure);
    }

  private:
    // Stops and retires a job whose caller unwinds out of waiting for it.
    class JobAbandonedOnUnwind {
      public:
        JobAbandonedOnUnwind(Pool& pool, Job& job) noexcept : pool_(pool), job_(job) {}
        JobAbandonedOnUnwind(const JobAbandonedOnUnwind&) = delete;
        JobAbandonedOnUnwind& operator=(const JobAbandonedOnUnwind&) = delete;
        ~JobAbandonedOnUnwind() {
            if (!armed_) return;
            job_.stopped.store(true, std::memory_order_relaxed);
            job_.close();
            pool_.retire();
        }
        void dismiss() noexcept { armed_ = false; }

      private:
        Pool& pool_;
        Job& job_;
        bool armed_ = true;
    };

    // Closes the job, then waits for the workers inside it to leave.
    void retire() noexcept {
        open_.store(0, std::memory_order_seq_cst);
        const auto empty = [&] { return active_.word().load(std::memory_order_seq_cst) == 0; };
        if (!(watchful_ && watch(caller_watch, empty, caller_spin))) {
            for (std::uint32_t a; (a = active_.word().load(std::memory_order_seq_cst)) != 0;)
                active_.sleep(a);
        }
        job_.store(nullptr, std::memory_order_relaxed);
    }

    // The job's slices on the calling thread, which looks for a stop
    // between them.
    static void run_here(RangeTask task, std::size_t count, std::size_t cost) {
        Job job(task, count, cost, 1);
        for (;;) {
            const auto [begin, end] = job.claim();
            if (begin == end) return;
            task(begin, end);
            stop_if_requested();
        }
    }

    [[nodiscard]] std::uint32_t next_generation() noexcept {
        if (++last_generation_ == 0) ++last_generation_; // 0 means "no job open"
        return last_generation_;
    }

    // Waits until every item is done or skipped; tells whether the host
    // asked to stop meanwhile. The stop check may end the thread.
    [[nodiscard]] bool wait_until_done(Job& job) {
        const auto finished = [&] { return job.done.load(std::memory_order_acquire) == job.count; };
        // A failure ends the watch too: the job is then closed below.
        const auto settled = [&] {
            return finished() || job.failed.load(std::memory_order_relaxed);
        };
        if (watchful_) {
            if (watch(caller_watch, settled, caller_spin) && finished()) return false;
            // The watching workers counted on to take the job may all have
            // lost their processors: wake sleepers for the places still open.
            if (const std::uint32_t joined = job.joined.load(std::memory_order_relaxed);
                joined < job.workers)
                generation_.notify(job.workers - joined);
        }
        bool stop = false, closed = false;
        for (;;) {
            const std::uint32_t seen = job.progress.word().load(std::memory_order_seq_cst);
            if (finished()) return stop;
            if (!closed && job.failed.load(std::memory_order_relaxed)) {
                job.close();
                closed = true;
                continue;
            }
            job.progress.sleep(seen, stop_check_period);
            if (!stop && !finished()) {
                stop = stop_requested();
                if (stop) {
                    job.stopped.store(true, std::memory_order_relaxed);
                    if (!closed) job.close();
                    closed = true;
                }
            }
        }
    }

    // Joins the open job of `generation`, or tells that there is none to join.
    [[nodiscard]] Job* join(std::uint32_t generation) noexcept {
        active_.word().fetch_add(1, std::memory_order_seq_cst);
        if (open_.load(std::memory_order_seq_cst) == generation) {
            Job* job = job_.load(std::memory_order_acquire);
            if (job->joined.fetch_add(1, std::memory_order_relaxed) < job->workers) return job;
        }
        leave();
        return nullptr;
    }

    void leave() noexcept {
        if (active_.word().fetch_sub(1, std::memory_order_seq_cst) == 1) active_.notify();
    }

    void work(std::size_t index) {
        char name[16];
        std::snprintf(name, sizeof name, "kovalin-pool-%zu", index);
        pthread_setname_np(pthread_self(), name);
        // Short looks while watching are only short with a small timer slack.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        prepare_thread_for_faults();
        ready_.fetch_add(1, std::memory_order_release);
        wake_all(ready_);
        std::uint32_t seen = 0;
        // Only a worker that has just worked watches for the next job; one
        // that found a job full or closed sleeps until it is woken, so that
        // idle workers do not crowd every small job.
        bool watching = watchful_;
        for (;;) {
            const auto posted = [&] {
                return generation_.word().load(std::memory_order_acquire) != seen;
            };
            bool seen_in_watch = false;
            if (watching) {
                watchers_.fetch_add(1, std::memory_order_seq_cst);
                seen_in_watch = watch(worker_spin, posted, worker_spin);
                if (!seen_in_watch) {
                    if (pollers_.fetch_add(1, std::memory_order_relaxed) < most_pollers) {
                        const auto start = Clock::now();
                        while (!seen_in_watch && Clock::now() - start < watch_span) {
                            wait_for(generation_.word(), seen, poll_period);
                            seen_in_watch = posted();
                        }
                    }
                    pollers_.fetch_sub(1, std::memory_order_relaxed);
                }
                watchers_.fetch_sub(1, std::memory_order_seq_cst);
            }
            if (!seen_in_watch) {
                while (!posted())
                    generation_.sleep(seen);
            }
            seen = generation_.word().load(std::memory_order_acquire);
            Job* const job = join(seen);
            watching = watchful_ && job != nullptr;
            if (job) {
                // The caller's environment is not the workers' to inherit.
                use_default_floating_point();
                const FollowStop follow(job->stopped);
                job->run_slices();
                leave();
            }
        }
    }

    std::atomic<std::size_t> size_{0}; // workers started and ready
    int start_error_ = 0;
    const bool watchful_;
    std::mutex call_mutex_; // one job at a time
    std::uint32_t last_generation_ = 0;
    Doorbell generation_; // the latest job; workers sleep on it
    Word open_{0};        // the generation that may be joined, 0 when none
    std::atomic<Job*> job_{nullptr};
    Doorbell active_;                        // workers inside a job; the caller waits for none
    std::atomic<std::uint32_t> watchers_{0}; // workers watching for the next job
    std::atomic<std::uint32_t> pollers_{0};  // those of them past their spin
    Word ready_{0};                          // workers that have started
};

// Never destroyed: worker threads sleep until the process ends.
std::atomic<Pool*> instance{nullptr};
// The size that set_num_threads asked for before the pool existed (0: none).
std::atomic<std::size_t> wanted_size{0};
// A thousand threads is beyond any sensible setting: treat it as a typo.
constexpr std::size_t most_threads = 1024;

// Taken to create or grow the pool, and by fork() (below). A leaf lock:
// whoever holds it takes no other lock and never waits for the interpreter
// lock, so a fork() made with the interpreter lock held cannot wait for ever.
std::mutex creation;

// A child made by fork() has none of the parent's threads: it drops the
// parent's pool (whose locks may be in any state) and builds its own on
// first use. The fork waits for a creation or growth under way, so that the
// child inherits `creation` free.
void before_fork() noexcept {
    creation.lock();
}
void after_fork_in_parent() noexcept {
    creation.unlock();
}
void after_fork_in_child() noexcept {
    instance.store(nullptr, std::memory_order_relaxed);
    creation.unlock();
}
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);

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

// The size a pool created now would have.
[[nodiscard]] std::size_t planned_size() noexcept {
    return std::max(size_from(environment("KOVALIN_NUM_THREADS"), environment("OMP_NUM_THREADS"),
                              affinity_cpus()),
                    wanted_size.load(std::memory_order_relaxed));
}

// Raises what kept every worker from starting; the next call tries again.
[[noreturn]] void no_worker_started(int error) {
    if (error == ENOMEM) throw OutOfMemory("could not start any worker thread: out of memory");
    throw SystemLimit(error, "could not start any worker thread (a limit on processes or "
                             "threads, or on memory, was reached)");
}

[[nodiscard]] Pool& pool() {
    if (Pool* const existing = instance.load(std::memory_order_acquire)) return *existing;
    const std::scoped_lock lock(creation);
    if (Pool* const existing = instance.load(std::memory_order_acquire)) return *existing;
    std::unique_ptr<Pool> created;
    try {
        created = std::make_unique<Pool>(planned_size(), affinity_cpus() > 1);
    } catch (const std::bad_alloc&) {
        no_worker_started(ENOMEM);
    }
    if (created->size() == 0) no_worker_started(created->start_error());
    instance.store(created.release(), std::memory_order_release);
    return *instance.load(std::memory_order_relaxed);
}

} // namespace

std::size_t size_from(std::optional<std::string_view> kovalin_threads,
                      std::optional<std::string_view> omp_threads, std::size_t affinity) noexcept {
    if (kovalin_threads) {
        if (const auto n = positive(*kovalin_threads); n && *n <= most_threads) return *n;
    }
    if (omp_threads) {
        const auto first = omp_threads->substr(0, omp_threads->find(','));
        if (const auto n = positive(first); n && *n <= most_threads) return *n;
    }
    return std::max<std::size_t>(affinity, 1);
}

void run(std::size_t count, std::size_t cost_per_item, RangeTask task) {
    pool().run(count, cost_per_item, task);
}

void set_worker_cap(std::size_t most) noexcept {
    worker_cap_setting.store(most, std::memory_order_relaxed);
}

std::size_t worker_cap() noexcept {
    return worker_cap_setting.load(std::memory_order_relaxed);
}

std::size_t request_threads(std::size_t wanted) {
    const std::scoped_lock lock(creation);
    set_worker_cap(wanted);
    Pool* const existing = instance.load(std::memory_order_acquire);
    const std::size_t size = existing != nullptr ? existing->size() : planned_size();
    const std::size_t target =
        std::min(wanted, std::max(size, std::min(affinity_cpus(), most_threads)));
    if (target > size) {
        if (existing != nullptr)
            existing->grow(target);
        else
            wanted_size.store(target, std::memory_order_relaxed);
    }
    return threads_in_use();
}

std::size_t pool_size() noexcept {
    if (const Pool* const existing = instance.load(std::memory_order_acquire))
        return existing->size();
    return planned_size();
}

std::size_t threads_in_use() noexcept {
    const std::size_t size = pool_size(), cap = worker_cap();
    return cap == 0 ? size : std::min(size, cap);
}

} // namespace kovalin::parallel
