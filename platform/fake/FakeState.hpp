#pragma once
// The fake platform's one state object, shared by its services (FakeServices.cpp) and by the
// scripting calls that tests make (FakeScripting.cpp). Private to platform/fake.

#include "platform/fake/FakePlatform.hpp"

#include "platform/Application.hpp"
#include "platform/RunningApplication.hpp"
#include "platform/Timer.hpp"
#include "platform/Workspace.hpp"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {

struct RunningApplication::Handle {
    bool stopped = false;
};

namespace fake_detail {

struct FakeState {
    double now = 1'000'000'000.0;
    double uptime = 1000.0;
    std::int32_t processIdentifier = 4242;
    std::filesystem::path mainBundleURL =
        "/Applications/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app";
    std::filesystem::path homeDirectory = "/Users/u";

    std::vector<fake::ScriptedApplication> runningApplications;
    std::map<std::filesystem::path, InfoPlistProblem> infoPlistProblems;
    int runningApplicationsLookups = 0;
    int processLookups = 0;
    std::vector<std::int32_t> forceTerminated;

    bool anotherInstanceRuns = false;
    int instanceClaims = 0;
    bool claimTakenByAnotherInstance = false;
    int instanceClaimChecks = 0;

    std::vector<fake::LaunchRequest> launchRequests;
    std::vector<Workspace::OpenCompletion> launchCompletions;

    std::deque<std::function<void()>> mainQueue;
    std::vector<std::shared_ptr<Timer>> timers;

    int terminateCount = 0;
    int runCount = 0;
    std::optional<ActivationPolicy> policyWhenLaunched;

    bool taskRunResult = true;
    std::vector<fake::TaskRecord> tasks;
    std::vector<fake::AlertRecord> alerts;
};

// The main queue is the one piece that a completion may touch from another thread.
std::mutex& mainQueueMutex();
FakeState& state();

} // namespace fake_detail
} // namespace platform
