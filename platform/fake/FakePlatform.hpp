#pragma once
// Scripting and inspection of the deterministic platform used by tests.
//
// Linking kiv_platform_fake in place of kiv_platform_linux gives every platform service the scripted
// answer below. Nothing runs on its own; the order is always the test's.
//
// Thread: the test's thread, except completeLaunch(), which may be called from any thread. File reads
// (platform/FileManager.hpp) are the real ones.

#include "platform/Application.hpp"
#include "platform/Bundle.hpp"
#include "platform/Workspace.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::fake {

// Back to the initial script: clock at 1'000'000'000.0 s since 1970, uptime 1000.0 s, process
// identifier 4242, main bundle "/Applications/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app",
// home "/Users/u", no running applications, nothing recorded, no timers, empty main queue, the
// application object back to its initial state.
void reset();

// Clocks. advance() moves the wall clock and the uptime together.
void setNow(double secondsSince1970);
void setUptime(double seconds);
void advance(double seconds);

void setProcessIdentifier(std::int32_t processIdentifier);
void setMainBundleURL(const std::filesystem::path& url);
void setHomeDirectory(const std::filesystem::path& home);

// The process list that runningApplications() answers from, in the given order (narrowed to one
// bundle location, when asked for one, by the standardized location alone). processesInBundle()
// answers from it by location alone (an application whose Info.plist is refused has no identifier,
// and is scripted with an empty one); bundleURLOfProcess() with the location of the first application
// scripted with that process identifier and identifier.
struct ScriptedApplication {
    std::string bundleIdentifier;
    std::optional<std::filesystem::path> bundleURL;
    std::int32_t processIdentifier = 0;
    bool stopped = false; // what isStopped() answers
};
void setRunningApplications(std::vector<ScriptedApplication> applications);
// How many times runningApplications() and bundleURLOfProcess() were asked.
int runningApplicationsLookups();
int processLookups();

// What Bundle::infoPlistProblem() answers for the bundle at `bundleURL` (initially nothing: every
// Info.plist reads).
void setInfoPlistProblem(const std::filesystem::path& bundleURL, std::optional<InfoPlistProblem> problem);
// Process identifiers that received forceTerminate(), in order. A killed application stays in the list
// until the test changes it.
const std::vector<std::int32_t>& forceTerminated();

// One instance per bundle: whether claimSoleInstanceOfMainBundle() finds another instance holding the
// claim (initially not), and how many times it was asked; whether soleInstanceOfMainBundleStillClaimed()
// finds the claim taken by another instance since (initially not), and how many times it was asked.
void setAnotherInstanceRuns(bool runs);
int instanceClaims();
void setClaimTakenByAnotherInstance(bool taken);
int instanceClaimChecks();

// Workspace launches, in order of request. The completion stays pending until completeLaunch().
struct LaunchRequest {
    std::filesystem::path applicationURL;
    OpenConfiguration configuration;
    bool completed = false;
};
const std::vector<LaunchRequest>& launchRequests();
// Calls the completion of request `index` on a separate thread, which it joins before returning, with
// an application of `processIdentifier` or, when absent, an error.
void completeLaunch(std::size_t index, std::optional<std::int32_t> processIdentifier);

// Main queue: runs every queued block (and blocks they queue) in order; returns how many ran.
std::size_t drainMainQueue();
std::size_t pendingMainQueueBlocks();

// Timers: the live scheduled timers, and firing them. fireTimers() fires every valid timer once in
// scheduling order and drops invalid ones; returns how many fired.
struct ScheduledTimer {
    double interval = 0.0;
    bool repeats = false;
};
std::vector<ScheduledTimer> scheduledTimers();
std::size_t fireTimers();

// Application object: run() delivers applicationDidFinishLaunching to the delegate and returns.
int terminateCount();
int runCount();
// The activation policy in force when run() delivered applicationDidFinishLaunching.
std::optional<ActivationPolicy> policyWhenLaunched();

// Tasks: what run() answers, and what was asked.
struct TaskRecord {
    std::filesystem::path executableURL;
    std::vector<std::string> arguments;
    bool waited = false;
};
void setTaskRunResult(bool started);
const std::vector<TaskRecord>& tasks();

// Alerts shown, in order.
struct AlertRecord {
    std::string messageText;
    std::string informativeText;
    bool activatedBeforeShowing = false;
    ActivationPolicy policyWhenShown = ActivationPolicy::regular;
};
const std::vector<AlertRecord>& alerts();

} // namespace platform::fake
