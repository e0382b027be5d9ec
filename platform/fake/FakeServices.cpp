// The deterministic platform's services: every one answers from the plain state object that the
// test scripts through FakePlatform.hpp (FakeScripting.cpp). Nothing runs unless the test makes it run.

#include "platform/fake/FakeState.hpp"

#include "platform/Alert.hpp"
#include "platform/Application.hpp"
#include "platform/Bundle.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/MainQueue.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/RunningApplication.hpp"
#include "platform/SingleInstance.hpp"
#include "platform/Task.hpp"
#include "platform/Timer.hpp"
#include "platform/Workspace.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace platform {

using fake_detail::mainQueueMutex;
using fake_detail::state;

// ---- Services ----

Date Date::now() {
    return Date{state().now};
}

std::int32_t ProcessInfo::processIdentifier() {
    return state().processIdentifier;
}
double ProcessInfo::systemUptime() {
    return state().uptime;
}

std::filesystem::path FileManager::homeDirectoryForCurrentUser() {
    return state().homeDirectory;
}

bool claimSoleInstanceOfMainBundle() {
    ++state().instanceClaims;
    return !state().anotherInstanceRuns;
}

bool soleInstanceOfMainBundleStillClaimed() {
    ++state().instanceClaimChecks;
    return !state().claimTakenByAnotherInstance;
}

const Bundle& Bundle::main() {
    // Re-created per call so that setMainBundleURL() takes effect; callers copy what they need.
    static thread_local std::unique_ptr<Bundle> bundle;
    bundle = std::make_unique<Bundle>(state().mainBundleURL);
    return *bundle;
}

std::string Bundle::displayName() const {
    // The fake reads no Info.plist: the directory's name without ".app".
    std::string name = standardizedFileURL(bundleURL_).filename().string();
    if (name.size() > 4 && name.ends_with(".app")) {
        name.resize(name.size() - 4);
    }
    return name;
}

std::optional<InfoPlistProblem> Bundle::infoPlistProblem() const {
    const auto& problems = state().infoPlistProblems;
    const auto found = problems.find(standardizedFileURL(bundleURL_));
    return found == problems.end() ? std::nullopt : std::optional<InfoPlistProblem>(found->second);
}

std::vector<std::int32_t> RunningApplication::processesInBundle(const std::filesystem::path& bundleURL) {
    // Every scripted process from that location, whatever identifier it was scripted with.
    std::vector<std::int32_t> found;
    for (const auto& scripted : state().runningApplications) {
        if (scripted.bundleURL &&
            standardizedFileURL(*scripted.bundleURL) == standardizedFileURL(bundleURL)) {
            found.push_back(scripted.processIdentifier);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

RunningApplicationList scriptedListing(std::string_view bundleIdentifier,
                                       const std::optional<std::filesystem::path>& location) {
    ++state().runningApplicationsLookups;
    // The script as it stands now, in its order; each application is made when the walk reaches it.
    auto matching = std::make_shared<std::vector<fake::ScriptedApplication>>();
    for (const auto& scripted : state().runningApplications) {
        if (scripted.bundleIdentifier == bundleIdentifier &&
            (!location || (scripted.bundleURL && standardizedFileURL(*scripted.bundleURL) == *location))) {
            matching->push_back(scripted);
        }
    }
    return RunningApplicationList(
        [matching, next = std::size_t{0}]() mutable -> std::optional<RunningApplication> {
            if (next == matching->size()) {
                return std::nullopt;
            }
            const fake::ScriptedApplication& scripted = (*matching)[next++];
            return RunningApplication(
                scripted.processIdentifier, scripted.bundleURL,
                std::make_shared<RunningApplication::Handle>(RunningApplication::Handle{scripted.stopped}));
        });
}

} // namespace

RunningApplicationList RunningApplication::runningApplications(std::string_view bundleIdentifier) {
    return scriptedListing(bundleIdentifier, std::nullopt);
}

RunningApplicationList RunningApplication::runningApplications(std::string_view bundleIdentifier,
                                                               const std::filesystem::path& bundleURL) {
    return scriptedListing(bundleIdentifier, standardizedFileURL(bundleURL));
}

bool RunningApplication::isStopped() const {
    return handle_ && handle_->stopped;
}

std::optional<std::filesystem::path>
RunningApplication::bundleURLOfProcess(std::int32_t processIdentifier, std::string_view bundleIdentifier) {
    ++state().processLookups;
    for (const auto& scripted : state().runningApplications) {
        if (scripted.processIdentifier == processIdentifier &&
            scripted.bundleIdentifier == bundleIdentifier && !bundleIdentifier.empty()) {
            return scripted.bundleURL;
        }
    }
    return std::nullopt;
}

bool RunningApplication::forceTerminate() const {
    state().forceTerminated.push_back(processIdentifier_);
    return true;
}

Workspace& Workspace::shared() {
    static Workspace workspace;
    return workspace;
}

void Workspace::openApplication(const std::filesystem::path& applicationURL,
                                const OpenConfiguration& configuration, OpenCompletion completion) {
    state().launchRequests.push_back(fake::LaunchRequest{applicationURL, configuration, false});
    state().launchCompletions.push_back(std::move(completion));
}

void MainQueue::async(std::function<void()> block) {
    std::lock_guard lock(mainQueueMutex());
    state().mainQueue.push_back(std::move(block));
}

std::weak_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Block block) {
    auto timer = std::make_shared<Timer>(interval, repeats, std::move(block));
    state().timers.push_back(timer);
    return timer;
}

Application& Application::shared() {
    static Application application;
    return application;
}

void Application::run() {
    ++state().runCount;
    state().policyWhenLaunched = activationPolicy_;
    if (delegate_ != nullptr) {
        delegate_->applicationDidFinishLaunching();
    }
}

void Application::terminate() {
    ++state().terminateCount;
}

Task::~Task() = default;

bool Task::run() {
    state().tasks.push_back(fake::TaskRecord{executableURL_, arguments_, false});
    if (state().taskRunResult) {
        processIdentifier_ = 1;
    }
    return state().taskRunResult;
}

void Task::waitUntilExit() {
    if (processIdentifier_ != 0 && !state().tasks.empty()) {
        state().tasks.back().waited = true;
        terminationStatus_ = 0;
    }
}

void Alert::runModal() {
    const Application& application = Application::shared();
    state().alerts.push_back(fake::AlertRecord{messageText, informativeText, application.activated(),
                                               application.activationPolicy()});
}

} // namespace platform
