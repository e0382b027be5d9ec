// The main thread's run loop on Linux: Application::run/terminate, Timer::scheduledTimer and
// MainQueue::async (their headers state the contracts).
//
// The main thread blocks in one epoll_wait until the earliest timer is due or the eventfd is signalled
// (a main-queue block was posted, or terminate() was called). A later run() carries on with the timers
// and blocks left behind, and a run() from inside a callback returns at once.
//
// A repeating timer's next due time is the first point of its grid "first due time + k * interval"
// after the moment its block returned: firings missed in a stall collapse into one late firing, and the
// rhythm keeps its phase instead of drifting by every callback's length. CLOCK_MONOTONIC stops while
// the machine sleeps, so a suspend shifts the grid rather than leaving firings to catch up.

#include "platform/linux/RunLoop.hpp"
#include "platform/Application.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Posix.hpp"
#include "platform/Timer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

// The run loop's side of a timer: firing it is the loop's business, not its owner's.
struct TimerAccess {
    static void fire(Timer& timer) { timer.fire(); }
};

namespace linux_detail {

std::int64_t monotonicNanoseconds() {
    timespec now{}; // stays 0 in the impossible case that clock_gettime fails
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

namespace {

using posix::FileDescriptor;

// Like the desktop platform, an interval of zero, a negative one or NaN means 0.1 ms: a repeating
// timer can never turn the loop into a busy spin that starves the main queue.
constexpr std::int64_t shortestInterval = 100'000;
// About 100 years: far enough to mean "never" while keeping due + interval clear of overflow.
constexpr std::int64_t longestInterval = 100LL * 365 * 24 * 3600 * 1'000'000'000;
// Without an eventfd and an epoll descriptor (descriptor table full at start-up) the loop still works:
// it then sleeps in slices of at most this long and looks at the queue after each.
constexpr int degradedWaitMilliseconds = 50;

std::int64_t intervalNanoseconds(double seconds) {
    if (!(seconds * 1e9 >= static_cast<double>(shortestInterval))) { // also catches NaN
        return shortestInterval;
    }
    if (seconds * 1e9 >= static_cast<double>(longestInterval)) {
        return longestInterval;
    }
    // Positive and far below 2^63 here, so adding one half and truncating rounds to the nearest
    // nanosecond; std::llround would make the programs load libm for this one call.
    return static_cast<std::int64_t>(seconds * 1e9 + 0.5);
}

// The first point after `now` on the grid due + k * interval (k >= 1).
std::int64_t nextDueTime(std::int64_t due, std::int64_t interval, std::int64_t now) {
    return now < due + interval ? due + interval : due + ((now - due) / interval + 1) * interval;
}

// Kept in scheduling order, which decides between timers due at the same instant.
struct ScheduledTimer {
    std::shared_ptr<Timer> timer;
    std::int64_t interval = 0;
    std::int64_t due = 0;
};

// Main thread only, but for post() and stop().
class RunLoop {
  public:
    // Never destroyed: a launch completion that runs while the process exits (the workspace's worker
    // is joined by a static destructor) may still post to the main queue.
    static RunLoop& main() {
        static RunLoop* const loop = new RunLoop();
        return *loop;
    }

    void post(std::function<void()> block) {
        {
            std::lock_guard lock(queueMutex_);
            queue_.push_back(std::move(block));
        }
        wake();
    }

    // Also from a signal handler: a lock-free atomic store and a write to the eventfd.
    void stop() {
        stopRequested_.store(true);
        wake();
    }

    std::weak_ptr<Timer> schedule(double interval, bool repeats, Timer::Block block) {
        auto timer = std::make_shared<Timer>(interval, repeats, std::move(block));
        const std::int64_t step = intervalNanoseconds(interval);
        timers_.push_back(ScheduledTimer{timer, step, monotonicNanoseconds() + step});
        return timer;
    }

    std::optional<std::int64_t> dueTime(const Timer& timer) {
        auto entry = find(&timer);
        return entry == timers_.end() ? std::nullopt : std::optional(entry->due);
    }

    void run(ApplicationDelegate* delegate) {
        if (running_) {
            return; // a nested run() from inside a callback: the outer loop is already running
        }
        running_ = true;
        stopRequested_.store(false);
        stopOnTerminatingSignals();
        if (delegate != nullptr) {
            delegate->applicationDidFinishLaunching();
        }
        while (!stopRequested_.load() && fireDueTimers() && runQueuedBlocks()) {
            waitForWork();
        }
        running_ = false;
    }

  private:
    // SIGTERM (a script's clean-up, `kill`), SIGINT and SIGHUP stop the loop as terminate() does, so
    // that the program ends normally and its exit handlers run: the one-instance claim's lock file is
    // removed at exit, which a death by the signal would leave behind. Only a signal still at its
    // default (a program that handles or ignores one keeps it so), and only once: the handler resets
    // itself, so a second such signal ends the process at once even while a callback is running.
    static void stopOnTerminatingSignals() {
        static_assert(std::atomic<bool>::is_always_lock_free, "stop() from a signal needs a lock-free store");
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction current {};
            if (::sigaction(signal, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
                current.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction action {};
            action.sa_handler = stopMainLoopOnSignal;
            (void)::sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND | SA_RESTART;
            (void)::sigaction(signal, &action, nullptr);
        }
    }

    static void stopMainLoopOnSignal(int) {
        const int saved = errno; // the interrupted code may be about to read it
        RunLoop::main().stop();
        errno = saved;
    }

    RunLoop() {
        // Both close-on-exec: the workspace starts programs from this process, and they must not
        // inherit the loop's descriptors.
        FileDescriptor epoll(epoll_create1(EPOLL_CLOEXEC));
        FileDescriptor wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        epoll_event event{EPOLLIN, {}}; // the one descriptor in the set: no data to tell it by
        if (epoll && wake && epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) == 0) {
            epoll_ = std::move(epoll);
            wake_ = std::move(wake);
        } // otherwise degraded mode, see degradedWaitMilliseconds
    }

    void wake() {
        if (wake_) { // in degraded mode the loop looks at the queue on its own
            const std::uint64_t one = 1;
            // EAGAIN means the counter is at its maximum: the loop has a wake-up pending already.
            (void)posix::writeAll(wake_.get(), &one, sizeof one);
        }
    }

    std::vector<ScheduledTimer>::iterator find(const Timer* timer) {
        return std::find_if(timers_.begin(), timers_.end(),
                            [timer](const ScheduledTimer& entry) { return entry.timer.get() == timer; });
    }

    // Fires, in due order, the timers that were due when the pass began; a timer rescheduled during
    // the pass waits for the next one, so main-queue blocks run between firings of a short timer. Then
    // releases the invalid timers, including those invalidated from outside their own block. False
    // when a callback asked the loop to stop.
    bool fireDueTimers() {
        const std::int64_t now = monotonicNanoseconds();
        // Each timer is held here until its firing is over, whatever its block does to timers_
        // (scheduling may move the vector) or to the timer.
        std::vector<std::pair<std::int64_t, std::shared_ptr<Timer>>> due;
        for (const ScheduledTimer& entry : timers_) {
            if (entry.due <= now && entry.timer->isValid()) {
                due.emplace_back(entry.due, entry.timer);
            }
        }
        std::stable_sort(due.begin(), due.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [dueTime, held] : due) {
            const std::shared_ptr<Timer> timer = std::move(held); // the pass lets go of it after its firing
            TimerAccess::fire(*timer);
            if (auto entry = find(timer.get()); entry != timers_.end()) {
                if (timer->isValid()) {
                    entry->due = nextDueTime(entry->due, entry->interval, monotonicNanoseconds());
                } else {
                    timers_.erase(entry);
                }
            }
            if (stopRequested_.load()) {
                break;
            }
        }
        std::erase_if(timers_, [](const ScheduledTimer& entry) { return !entry.timer->isValid(); });
        return !stopRequested_.load();
    }

    // Runs the blocks that were queued when the pass began, in order. False when one asked the loop
    // to stop; the blocks after it stay queued for the next run().
    bool runQueuedBlocks() {
        std::vector<std::function<void()>> batch; // an empty vector allocates nothing
        {
            std::lock_guard lock(queueMutex_);
            batch.swap(queue_);
        }
        for (auto next = batch.begin(); next != batch.end();) {
            // Moved out, so the block's captures are released once it has run.
            std::function<void()> block = std::move(*next++);
            block();
            if (stopRequested_.load()) {
                std::lock_guard lock(queueMutex_);
                queue_.insert(queue_.begin(), std::make_move_iterator(next),
                              std::make_move_iterator(batch.end()));
                return false;
            }
        }
        return true;
    }

    // Waits until the earliest timer is due, rounded up to the millisecond so that the loop never
    // wakes just before a due time and spins, or until woken; not at all when there is work now.
    void waitForWork() {
        {
            std::lock_guard lock(queueMutex_);
            if (!queue_.empty() || stopRequested_.load()) {
                return;
            }
        }
        int timeout = -1; // no timer: until woken
        if (!timers_.empty()) {
            std::int64_t earliest = timers_.front().due;
            for (const ScheduledTimer& entry : timers_) {
                earliest = std::min(earliest, entry.due);
            }
            const std::int64_t remaining = earliest - monotonicNanoseconds();
            if (remaining <= 0) {
                return;
            }
            timeout = static_cast<int>(
                std::min<std::int64_t>((remaining + 999'999) / 1'000'000, std::numeric_limits<int>::max()));
        }
        if (!epoll_) {
            int slice = timeout < 0 ? degradedWaitMilliseconds : std::min(timeout, degradedWaitMilliseconds);
            (void)poll(nullptr, 0, slice); // a plain sleep; EINTR only shortens it
            return;
        }
        // 0: a timer is due; -1 with EINTR: a signal; either way the caller loops and recomputes.
        if (epoll_event event{}; epoll_wait(epoll_.get(), &event, 1, timeout) > 0) {
            std::uint64_t count = 0;
            // Resets the counter; EAGAIN (another reader was faster) cannot happen with one reader.
            (void)::read(wake_.get(), &count, sizeof count);
        }
    }

    FileDescriptor epoll_;
    FileDescriptor wake_;

    std::mutex queueMutex_;
    std::vector<std::function<void()>> queue_; // guarded by queueMutex_

    std::vector<ScheduledTimer> timers_;
    bool running_ = false;

    std::atomic<bool> stopRequested_{false};
};

} // namespace

std::optional<std::int64_t> dueTime(const Timer& timer) {
    return RunLoop::main().dueTime(timer);
}

} // namespace linux_detail

using linux_detail::RunLoop;

Application& Application::shared() {
    static Application application;
    return application;
}

void Application::run() {
    RunLoop::main().run(delegate_);
}

void Application::terminate() {
    RunLoop::main().stop();
}

std::weak_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Block block) {
    return RunLoop::main().schedule(interval, repeats, std::move(block));
}

void MainQueue::async(std::function<void()> block) {
    RunLoop::main().post(std::move(block));
}

} // namespace platform
