// The scripting side of the deterministic platform: what tests set, advance, fire and read back.

#include "platform/fake/FakeState.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace platform {

// The run loop's side of a timer: firing it is the loop's business, not its owner's.
struct TimerAccess {
    static void fire(Timer& timer) { timer.fire(); }
};

struct ApplicationAccess {
    static void reset(Application& application) {
        application.delegate_ = nullptr;
        application.activationPolicy_ = ActivationPolicy::regular;
        application.activated_ = false;
    }
};

namespace fake_detail {

std::mutex& mainQueueMutex() {
    static std::mutex mutex;
    return mutex;
}

FakeState& state() {
    static FakeState instance;
    return instance;
}

} // namespace fake_detail

using fake_detail::FakeState;
using fake_detail::mainQueueMutex;
using fake_detail::state;

// ---- Scripting ----

namespace fake {

void reset() {
    {
        std::lock_guard lock(mainQueueMutex());
        state() = FakeState{};
    }
    ApplicationAccess::reset(Application::shared());
}

void setNow(double secondsSince1970) {
    state().now = secondsSince1970;
}
void setUptime(double seconds) {
    state().uptime = seconds;
}
void advance(double seconds) {
    state().now += seconds;
    state().uptime += seconds;
}

void setProcessIdentifier(std::int32_t processIdentifier) {
    state().processIdentifier = processIdentifier;
}
void setMainBundleURL(const std::filesystem::path& url) {
    state().mainBundleURL = url;
}
void setHomeDirectory(const std::filesystem::path& home) {
    state().homeDirectory = home;
}

void setRunningApplications(std::vector<ScriptedApplication> applications) {
    state().runningApplications = std::move(applications);
}
void setInfoPlistProblem(const std::filesystem::path& bundleURL, std::optional<InfoPlistProblem> problem) {
    if (problem) {
        state().infoPlistProblems.insert_or_assign(standardizedFileURL(bundleURL), *problem);
    } else {
        state().infoPlistProblems.erase(standardizedFileURL(bundleURL));
    }
}
const std::vector<std::int32_t>& forceTerminated() {
    return state().forceTerminated;
}
int runningApplicationsLookups() {
    return state().runningApplicationsLookups;
}

void setAnotherInstanceRuns(bool runs) {
    state().anotherInstanceRuns = runs;
}
int instanceClaims() {
    return state().instanceClaims;
}

void setClaimTakenByAnotherInstance(bool taken) {
    state().claimTakenByAnotherInstance = taken;
}

int instanceClaimChecks() {
    return state().instanceClaimChecks;
}

int processLookups() {
    return state().processLookups;
}

const std::vector<LaunchRequest>& launchRequests() {
    return state().launchRequests;
}

void completeLaunch(std::size_t index, std::optional<std::int32_t> processIdentifier) {
    FakeState& current = state();
    if (index >= current.launchRequests.size() || current.launchRequests[index].completed) {
        throw std::logic_error("completeLaunch: no pending launch request at that index");
    }
    current.launchRequests[index].completed = true;
    Workspace::OpenCompletion completion = std::move(current.launchCompletions[index]);
    current.launchCompletions[index] = nullptr;
    std::optional<RunningApplication> application;
    std::error_code error;
    if (processIdentifier) {
        application.emplace(*processIdentifier, current.launchRequests[index].applicationURL,
                            std::make_shared<RunningApplication::Handle>());
    } else {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    // Like the real workspace, the completion arrives on a thread of its own.
    std::thread completionThread([&] { completion(std::move(application), error); });
    completionThread.join();
}

std::size_t drainMainQueue() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> block;
        {
            std::lock_guard lock(mainQueueMutex());
            if (state().mainQueue.empty()) {
                return ran;
            }
            block = std::move(state().mainQueue.front());
            state().mainQueue.pop_front();
        }
        block();
        ++ran;
    }
}

std::size_t pendingMainQueueBlocks() {
    std::lock_guard lock(mainQueueMutex());
    return state().mainQueue.size();
}

std::vector<ScheduledTimer> scheduledTimers() {
    std::vector<ScheduledTimer> result;
    for (const auto& timer : state().timers) {
        if (timer->isValid()) {
            result.push_back(ScheduledTimer{timer->timeInterval(), timer->repeats()});
        }
    }
    return result;
}

std::size_t fireTimers() {
    // Copy first: a block may schedule further timers.
    std::vector<std::shared_ptr<Timer>> due = state().timers;
    std::size_t fired = 0;
    for (const auto& timer : due) {
        if (timer->isValid()) {
            TimerAccess::fire(*timer);
            ++fired;
        }
    }
    std::erase_if(state().timers, [](const std::shared_ptr<Timer>& timer) { return !timer->isValid(); });
    return fired;
}

int terminateCount() {
    return state().terminateCount;
}
int runCount() {
    return state().runCount;
}
std::optional<ActivationPolicy> policyWhenLaunched() {
    return state().policyWhenLaunched;
}

void setTaskRunResult(bool started) {
    state().taskRunResult = started;
}
const std::vector<TaskRecord>& tasks() {
    return state().tasks;
}
const std::vector<AlertRecord>& alerts() {
    return state().alerts;
}

} // namespace fake
} // namespace platform
