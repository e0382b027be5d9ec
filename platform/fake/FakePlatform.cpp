// The deterministic platform: every service answers from one plain state object, which the test
// scripts and reads back through FakePlatform.hpp. Nothing runs unless the test makes it run.

#include "platform/fake/FakePlatform.hpp"

#include "platform/Alert.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/MainQueue.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/SingleInstance.hpp"
#include "platform/Task.hpp"
#include "platform/Timer.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace platform {

// Holds no process handle, only the script's flag as it stood when the application was produced,
// so scripting a change later does not alter copies already handed out.
struct RunningApplication::Handle {
    bool stopped = false;
};

// The run loop's side of a timer: firing it is the loop's business, not its owner's.
struct TimerAccess {
    static void fire(Timer& timer) { timer.fire(); }
};

// The shared Application lives outside FakeState, so replacing the state does not touch it; its
// private fields are put back to their starting values through here.
struct ApplicationAccess {
    static void reset(Application& application) {
        application.delegate_ = nullptr;
        application.activationPolicy_ = ActivationPolicy::regular;
        application.activated_ = false;
    }
};

namespace {

// The initial values are the world a test starts in. reset() assigns a fresh object over the old
// one, so a field added here is reset without further code.
struct FakeState {
    double now = 1'000'000'000.0;
    double uptime = 1000.0;
    std::int32_t processIdentifier = 4242;
    Bundle mainBundle{"/Applications/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app"};
    std::filesystem::path homeDirectory = "/Users/u";

    std::vector<fake::ScriptedApplication> runningApplications;
    std::map<std::filesystem::path, std::optional<InfoPlistProblem>> infoPlistProblems;
    int runningApplicationsLookups = 0;
    int processLookups = 0;
    std::vector<std::int32_t> forceTerminated;

    bool anotherInstanceRuns = false;
    int instanceClaims = 0;
    bool claimTakenByAnotherInstance = false;
    int instanceClaimChecks = 0;

    // These two vectors run in parallel: openApplication() appends to both, and entry i of one
    // belongs to entry i of the other. Entries stay after completion, so indexes do not shift.
    std::vector<fake::LaunchRequest> launchRequests;
    std::vector<Workspace::OpenCompletion> launchCompletions;

    std::deque<std::function<void()>> mainQueue;
    // The owning references. Callers get only weak handles, so a timer dropped from here expires
    // unless something else has locked it.
    std::vector<std::shared_ptr<Timer>> timers;

    int terminateCount = 0;
    int runCount = 0;
    std::optional<ActivationPolicy> policyWhenLaunched;

    bool taskRunResult = true;
    std::vector<fake::TaskRecord> tasks;
    std::vector<fake::AlertRecord> alerts;
};

// Built on first use, which makes it usable whatever the order of static initialization. The
// object itself is never replaced, only assigned to, so references to its members outlive a
// reset() and then show the new contents.
FakeState& state() {
    static FakeState instance;
    return instance;
}

// The main queue is the one piece that a completion may touch from another thread.
std::mutex mainQueueMutex;

// The second argument must already be standardized; only the scripted side is converted here. An
// application scripted without a location matches no location.
bool scriptedAt(const fake::ScriptedApplication& scripted, const std::filesystem::path& standardizedURL) {
    return scripted.bundleURL && standardizedFileURL(*scripted.bundleURL) == standardizedURL;
}

// The count rises when the list is made, not when it is walked, so a list that is dropped unwalked
// still counts as a lookup.
RunningApplicationList scriptedListing(std::string_view bundleIdentifier,
                                       const std::optional<std::filesystem::path>& location) {
    ++state().runningApplicationsLookups;
    // The script as it stands now, in its order; each application is made when the walk reaches it.
    std::vector<fake::ScriptedApplication> matching = state().runningApplications;
    std::erase_if(matching, [&](const fake::ScriptedApplication& scripted) {
        return scripted.bundleIdentifier != bundleIdentifier ||
               (location && !scriptedAt(scripted, *location));
    });
    // The closure owns both the matches and the position in them. With two matches, next goes 0,
    // 1, 2; at 2 it equals the size and the walk ends.
    return RunningApplicationList([matching = std::move(matching),
                                   next = std::size_t{0}]() mutable -> std::optional<RunningApplication> {
        if (next == matching.size()) {
            return std::nullopt;
        }
        const fake::ScriptedApplication& scripted = matching[next++];
        return RunningApplication(
            scripted.processIdentifier, scripted.bundleURL,
            std::make_shared<RunningApplication::Handle>(RunningApplication::Handle{scripted.stopped}));
    });
}

} // namespace

// ---- Scripting ----

namespace fake {

void reset() {
    // Replacing the state also replaces the main queue, which other threads may be appending to.
    std::lock_guard lock(mainQueueMutex);
    // Queued blocks and pending launch completions are discarded without being called.
    state() = FakeState{};
    ApplicationAccess::reset(Application::shared());
}

// Leaves the uptime where it is, just as setting the real wall clock would.
void setNow(double secondsSince1970) {
    state().now = secondsSince1970;
}
void setUptime(double seconds) {
    state().uptime = seconds;
}
// Moves both clocks together: from the initial values, advance(5) gives 1000000005 and 1005. It
// fires no timer; that takes fireTimers().
void advance(double seconds) {
    state().now += seconds;
    state().uptime += seconds;
}

void setProcessIdentifier(std::int32_t processIdentifier) {
    state().processIdentifier = processIdentifier;
}
void setMainBundleURL(const std::filesystem::path& url) {
    state().mainBundle = Bundle(url);
}
void setHomeDirectory(const std::filesystem::path& home) {
    state().homeDirectory = home;
}

void setRunningApplications(std::vector<ScriptedApplication> applications) {
    state().runningApplications = std::move(applications);
}
// The key is standardized here and again at look-up, so different spellings of one location meet.
// Storing an empty problem reads the same as having no entry.
void setInfoPlistProblem(const std::filesystem::path& bundleURL, std::optional<InfoPlistProblem> problem) {
    state().infoPlistProblems[standardizedFileURL(bundleURL)] = problem;
}
int runningApplicationsLookups() {
    return state().runningApplicationsLookups;
}
int processLookups() {
    return state().processLookups;
}
const std::vector<std::int32_t>& forceTerminated() {
    return state().forceTerminated;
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

const std::vector<LaunchRequest>& launchRequests() {
    return state().launchRequests;
}

// Ends one recorded launch: with a process identifier it succeeds, without one it fails. The
// completion has finished by the time this returns, because its thread is joined; an exception
// escaping it would end the program. A launched application is not added to the scripted running
// ones.
void completeLaunch(std::size_t index, std::optional<std::int32_t> processIdentifier) {
    FakeState& current = state();
    if (index >= current.launchRequests.size() || current.launchRequests[index].completed) {
        throw std::logic_error("completeLaunch: no pending launch request at that index");
    }
    // Marked before the completion runs, so completing the same index again, even from inside the
    // completion, throws.
    current.launchRequests[index].completed = true;
    // Moved out of the vector because the completion may itself call openApplication(), which can
    // reallocate the storage it would otherwise be running from.
    Workspace::OpenCompletion completion = std::exchange(current.launchCompletions[index], nullptr);
    std::optional<RunningApplication> application;
    std::error_code error;
    if (processIdentifier) {
        application.emplace(*processIdentifier, current.launchRequests[index].applicationURL,
                            std::make_shared<RunningApplication::Handle>());
    } else {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    // Like the real workspace, the completion arrives on a thread of its own.
    std::thread([&] { completion(std::move(application), error); }).join();
}

// Runs until the queue is empty, including blocks queued along the way: two blocks, the first of
// which queues a third, give 3. A block that always queues itself again would keep this from
// returning.
std::size_t drainMainQueue() {
    std::size_t ran = 0;
    std::unique_lock lock(mainQueueMutex);
    while (!state().mainQueue.empty()) {
        // Taken off the queue before it runs, so a nested drain cannot run it a second time and
        // pendingMainQueueBlocks() does not count it.
        std::function<void()> block = std::move(state().mainQueue.front());
        state().mainQueue.pop_front();
        lock.unlock(); // a block may queue further blocks
        block();
        ++ran;
        lock.lock();
    }
    return ran;
}

std::size_t pendingMainQueueBlocks() {
    std::lock_guard lock(mainQueueMutex);
    return state().mainQueue.size();
}

std::vector<ScheduledTimer> scheduledTimers() {
    std::vector<ScheduledTimer> result;
    for (const auto& timer : state().timers) {
        // An invalidated timer stays in the vector until the next fireTimers(), so it has to be
        // filtered out here.
        if (timer->isValid()) {
            result.push_back(ScheduledTimer{timer->timeInterval(), timer->repeats()});
        }
    }
    return result;
}

// Fires each valid timer once, whatever its interval and the fake clocks say. With one repeating
// and one single-shot timer it returns 2, and only the repeating one remains. Timers scheduled by
// a block wait for the next call.
std::size_t fireTimers() {
    // Copy first: a block may schedule further timers.
    std::vector<std::shared_ptr<Timer>> due = state().timers;
    std::size_t fired = 0;
    for (const auto& timer : due) {
        // Checked at the timer's turn, since a block fired earlier in this loop may have
        // invalidated it.
        if (timer->isValid()) {
            TimerAccess::fire(*timer);
            ++fired;
        }
    }
    // Run on the current vector rather than the copy, so timers added by the blocks are kept.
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

// Scripted separately from the first claim, so a test can let the claim succeed and have it lost
// later.
bool soleInstanceOfMainBundleStillClaimed() {
    ++state().instanceClaimChecks;
    return !state().claimTakenByAnotherInstance;
}

const Bundle& Bundle::main() {
    return state().mainBundle;
}

std::string Bundle::displayName() const {
    // The fake reads no Info.plist: the directory's name without ".app".
    std::string name = standardizedFileURL(bundleURL_).filename().string();
    // "Kiv Guardian.app" has 16 characters and becomes the 12 of "Kiv Guardian". A name that is
    // nothing but ".app" is kept, so the result is not emptied.
    if (name.size() > 4 && name.ends_with(".app")) {
        name.resize(name.size() - 4);
    }
    return name;
}

std::optional<InfoPlistProblem> Bundle::infoPlistProblem() const {
    // Uses find() so that asking about an unscripted bundle adds no entry.
    const auto found = state().infoPlistProblems.find(standardizedFileURL(bundleURL_));
    return found == state().infoPlistProblems.end() ? std::nullopt : found->second;
}

std::vector<std::int32_t> RunningApplication::processesInBundle(const std::filesystem::path& bundleURL) {
    std::vector<std::int32_t> found;
    for (const auto& scripted : state().runningApplications) {
        if (scriptedAt(scripted, standardizedFileURL(bundleURL))) {
            found.push_back(scripted.processIdentifier);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

RunningApplicationList RunningApplication::runningApplications(std::string_view bundleIdentifier) {
    return scriptedListing(bundleIdentifier, std::nullopt);
}

RunningApplicationList RunningApplication::runningApplications(std::string_view bundleIdentifier,
                                                               const std::filesystem::path& bundleURL) {
    // Standardized once here, as scriptedAt() requires, rather than for each application.
    return scriptedListing(bundleIdentifier, standardizedFileURL(bundleURL));
}

// An application built without a handle counts as not stopped.
bool RunningApplication::isStopped() const {
    return handle_ && handle_->stopped;
}

std::optional<std::filesystem::path>
RunningApplication::bundleURLOfProcess(std::int32_t processIdentifier, std::string_view bundleIdentifier) {
    // Counted even when nothing matches. The result is also empty when the matching application
    // was scripted without a location.
    ++state().processLookups;
    for (const auto& scripted : state().runningApplications) {
        if (scripted.processIdentifier == processIdentifier &&
            scripted.bundleIdentifier == bundleIdentifier && !bundleIdentifier.empty()) {
            return scripted.bundleURL;
        }
    }
    return std::nullopt;
}

// Only records the request. The application stays in the script, and so in later listings, until
// the test removes it.
bool RunningApplication::forceTerminate() const {
    state().forceTerminated.push_back(processIdentifier_);
    return true;
}

Workspace& Workspace::shared() {
    static Workspace workspace;
    return workspace;
}

// Starts nothing and calls nothing: the completion is held until the test passes this request's
// index to completeLaunch().
void Workspace::openApplication(const std::filesystem::path& applicationURL,
                                const OpenConfiguration& configuration, OpenCompletion completion) {
    state().launchRequests.push_back(fake::LaunchRequest{applicationURL, configuration, false});
    state().launchCompletions.push_back(std::move(completion));
}

void MainQueue::async(std::function<void()> block) {
    std::lock_guard lock(mainQueueMutex);
    state().mainQueue.push_back(std::move(block));
}

// The vector takes the owning reference, and the returned pointer converts to a weak one. The
// interval is kept for inspection only.
std::weak_ptr<Timer> Timer::scheduledTimer(double interval, bool repeats, Block block) {
    auto timer = std::make_shared<Timer>(interval, repeats, std::move(block));
    state().timers.push_back(timer);
    return timer;
}

Application& Application::shared() {
    static Application application;
    return application;
}

// Returns as soon as the delegate has been told, instead of looping; the test then drives the
// queue and the timers itself.
void Application::run() {
    ++state().runCount;
    // Read before the delegate is called, because launching may change the policy.
    state().policyWhenLaunched = activationPolicy_;
    if (delegate_ != nullptr) {
        delegate_->applicationDidFinishLaunching();
    }
}

// Returns to the caller, so code after a terminate() call still runs in a test.
void Application::terminate() {
    ++state().terminateCount;
}

Task::~Task() = default;

bool Task::run() {
    // Recorded before the scripted result is looked at, so failed starts show up in tasks() too.
    state().tasks.push_back(fake::TaskRecord{executableURL_, arguments_, false});
    if (state().taskRunResult) {
        // Any nonzero value marks the task as started, which waitUntilExit() tests for.
        processIdentifier_ = 1;
    }
    return state().taskRunResult;
}

void Task::waitUntilExit() {
    // The records can be empty after a successful run() if reset() came in between, and back()
    // needs at least one.
    if (processIdentifier_ != 0 && !state().tasks.empty()) {
        state().tasks.back().waited = true;
        terminationStatus_ = 0;
    }
}

// Returns at once. The activation state and policy are captured as they are now, so a test can
// tell whether the application was activated before the alert appeared.
void Alert::runModal() {
    const Application& application = Application::shared();
    state().alerts.push_back(fake::AlertRecord{messageText, informativeText, application.activated(),
                                               application.activationPolicy()});
}

} // namespace platform
