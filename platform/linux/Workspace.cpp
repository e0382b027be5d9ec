// Opening applications on Linux: a detached start of the bundle's executable (DetachedStart.cpp).
//
// One worker thread, started on first use and joined by a static destructor at exit, runs the queued
// launches one after another and calls each completion: the number of threads stays fixed however many
// launches are made; launches never overlap, so "is an instance from this bundle running already?" and
// the start that follows cannot race with a second request for the same bundle; and the caller never
// waits on the fork, the exec hand-shake or the Info.plist read. The worker runs with every signal
// blocked, so signals meant for the process are never handled on it.

#include "platform/Workspace.hpp"
#include "platform/Bundle.hpp"
#include "platform/BundleLayout.hpp"
#include "platform/linux/DetachedStart.hpp"
#include "platform/linux/ExecWatch.hpp"
#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/KnownApplications.hpp"
#include "platform/linux/KnownBundles.hpp"
#include "platform/linux/LaunchSeam.hpp"
#include "platform/linux/ProcFs.hpp"
#include "platform/linux/ProcessHandle.hpp"
#include "platform/linux/RunningFromBundle.hpp"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <malloc.h>

namespace platform {

bool linux_detail::refuseLaunchThreadForTesting = false;

namespace {

// The started application, or why there is none.
struct LaunchResult {
    std::optional<RunningApplication> application;
    std::error_code error;
};

// Starts `executable` with `arguments` as a process of `bundle`. The result's handle holds a pidfd of
// the started process when pidfds are available, taken while the program waits before its exec.
LaunchResult startDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                           const std::filesystem::path& bundle) {
    auto handle = std::make_shared<RunningApplication::Handle>();
    // Read before the fork: every descendant of the program gets an identifier handed out after it.
    handle->startedAfter = linux_detail::pidClock();
    const linux_detail::DetachedProgram started =
        linux_detail::startDetachedProgram(executable, arguments, [&handle](pid_t program) {
            int pidfdError = 0;
            handle->pidfd = linux_detail::openPidfd(program, pidfdError);
        });
    if (started.error) {
        return {std::nullopt, started.error};
    }
    // What the kill(2) fallback compares with: the exe link as a scan would read it.
    const auto linked = linux_detail::executableOfProcess(started.processIdentifier);
    std::error_code ignored;
    handle->executable = linked ? *linked : std::filesystem::weakly_canonical(executable, ignored);
    const auto processIdentifier = static_cast<std::int32_t>(started.processIdentifier);
    return {RunningApplication(processIdentifier, bundle, std::move(handle)), {}};
}

bool isPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One launch, from the bundle to the result. Runs on the worker.
LaunchResult launch(const std::filesystem::path& applicationURL, const OpenConfiguration& configuration) {
    const std::filesystem::path location = standardizedFileURL(applicationURL);
    linux_detail::InfoPlistReading reading = linux_detail::bundleInfoReading(location);
    if (reading.problem == InfoPlistProblem::parserUnavailable) {
        // Not the bundle's fault: this process can read no Info.plist at all.
        return {std::nullopt, std::error_code(ELIBACC, std::generic_category())};
    }
    if (!reading.info || !isPlainFileName(reading.info->executable)) {
        // No file is no such bundle; any other refusal, or an executable that is no plain file name in
        // Contents/MacOS, is a bundle that can't be started.
        return {std::nullopt, std::make_error_code(reading.problem == InfoPlistProblem::missing
                                                       ? std::errc::no_such_file_or_directory
                                                       : std::errc::executable_format_error)};
    }
    const linux_detail::BundleInfo& info = *reading.info;
    // A scan reports bundles at their resolved locations (/proc shows resolved paths): compare with the
    // resolved form of the requested one, so a path through a symbolic link still finds its instance.
    // (`location` is standardized, so its resolved form is too: no separator at the end, no "." or "..".)
    std::error_code resolveError;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(location, resolveError);
    const std::filesystem::path& resolved = resolveError ? location : canonical;
    // From now on a process running this bundle's executable maps back to this bundle, also when the
    // executable is a symbolic link to a file elsewhere.
    linux_detail::rememberBundle(resolved, info.executable);
    // Whether an instance runs from here is a matter of the bundle's location alone, not of the
    // identifier its Info.plist names (it may name none): an open of a running bundle starts nothing.
    if (std::optional<RunningApplication> running = linux_detail::runningProcessFromBundle(resolved)) {
        if (!info.identifier.empty() && running->handle()->pidfd) {
            linux_detail::rememberProcess(info.identifier, *running);
        }
        return {std::move(running), {}};
    }
    // The exec watch is told which exec is this launch's own, so that it does not send the next look
    // from this bundle through the whole process table.
    const linux_detail::ExecWatchLaunch watched = linux_detail::launchStarting(resolved);
    LaunchResult result =
        startDetached(bundleExecutableURL(location, info.executable), configuration.arguments, resolved);
    // The started process stays known through the pidfd of its launch, even if its /proc entries can't
    // be read later (it makes itself non-dumpable, or its main thread exits before the others).
    // (Also one whose bundle names no identifier: the next open finds it here first.)
    const bool tracked = result.application && result.application->handle()->pidfd;
    if (tracked) {
        linux_detail::rememberProcess(info.identifier, *result.application);
    }
    linux_detail::launchEnded(watched, result.application.has_value(), tracked);
    return result;
}

struct Request {
    std::filesystem::path applicationURL;
    OpenConfiguration configuration;
    Workspace::OpenCompletion completion;
};

class LaunchWorker {
  public:
    // Any thread. Takes the request, or leaves it alone and answers false when no worker thread could
    // be started.
    bool enqueue(Request& request) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable() && !startThread()) {
            return false;
        }
        queue_.push_back(std::move(request));
        wake_.notify_one();
        return true;
    }

    // At exit: requests not yet started are completed with operation_canceled (nothing is started
    // while the process goes away); a launch under way finishes first, which is bounded.
    ~LaunchWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach(); // exit() called from a completion: the thread is this one
        } else if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    bool startThread() {
        if (linux_detail::refuseLaunchThreadForTesting) {
            return false;
        }
        // The worker shares the main malloc arena: its launches come one at a time while the main thread
        // sleeps between ticks, and an arena of its own would keep what a launch's scan left in it.
        (void)::mallopt(M_ARENA_MAX, 1);
        sigset_t all;
        sigset_t previous;
        ::sigfillset(&all);
        // The new thread inherits the mask in force while it is created.
        (void)::pthread_sigmask(SIG_SETMASK, &all, &previous);
        try {
            thread_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // At the thread limit: thread_ stays empty.
        }
        (void)::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return thread_.joinable();
    }

    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                std::deque<Request> cancelled = std::exchange(queue_, {});
                lock.unlock();
                for (Request& request : cancelled) {
                    request.completion(std::nullopt, std::make_error_code(std::errc::operation_canceled));
                }
                return;
            }
            Request request = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            LaunchResult result = launch(request.applicationURL, request.configuration);
            request.completion(std::move(result.application), result.error);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_; // guarded by mutex_
    bool stopping_ = false;     // guarded by mutex_
    std::thread thread_;
};

} // namespace

Workspace& Workspace::shared() {
    static Workspace workspace;
    return workspace;
}

void Workspace::openApplication(const std::filesystem::path& applicationURL,
                                const OpenConfiguration& configuration, OpenCompletion completion) {
    // A relative location means one below the caller's working directory now; the launch happens
    // later, on another thread, and the program itself starts in "/".
    std::error_code ignored;
    std::filesystem::path absolute = std::filesystem::absolute(applicationURL, ignored);
    Request request{absolute.empty() ? applicationURL : absolute, configuration, std::move(completion)};
    static LaunchWorker worker;
    if (!worker.enqueue(request)) {
        // No thread could be started (the process is at its thread limit): the one case in which the
        // completion runs on the caller's thread, before openApplication returns.
        request.completion(std::nullopt, std::make_error_code(std::errc::resource_unavailable_try_again));
    }
}

} // namespace platform
