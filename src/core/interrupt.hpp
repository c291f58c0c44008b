// Stopping long work when the host asks for it (Ctrl-C in Python).
//
// A thread that starts work installs the host's check for the time of the
// call (StopScope). The check never runs host code: it only looks whether a
// stop was asked for. The thread calls it now and then: at least every few
// milliseconds while it waits for the worker pool, and between the phases of
// long work of its own. Workers inside a job look at the job's stop flag
// instead, which the waiting caller raises. Once a stop is seen the work
// unwinds with `Interrupted`, and the boundary decides what the host does
// with the signal.
#pragma once

#include <atomic>

namespace kovalin {

// True when the work should stop. Runs on the thread that started the work,
// and must not run any host code. It may end the thread (a host that ends
// threads as it exits), so the frames that call it are not noexcept.
using StopCheck = bool (*)();

// Installs `check` for this thread while it lives; a yes it gave is kept
// until the scope ends.
class StopScope {
  public:
    explicit StopScope(StopCheck check) noexcept;
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;
    ~StopScope();

  private:
    StopCheck previous_;
};

// Lets a worker follow `flag` (the stop flag of the job it runs) while it
// lives.
class FollowStop {
  public:
    explicit FollowStop(const std::atomic<bool>& flag) noexcept;
    FollowStop(const FollowStop&) = delete;
    FollowStop& operator=(const FollowStop&) = delete;
    ~FollowStop();

  private:
    const std::atomic<bool>* previous_;
};

// Whether this thread's work should stop: the followed flag is raised, or
// the installed check said yes (the answer is kept, since a check may
// consume what it saw).
[[nodiscard]] bool stop_requested();

// Unwinds to the boundary like a Fault, without a report.
class Interrupted {};

// Throws Interrupted when stop_requested().
void stop_if_requested();

} // namespace kovalin
