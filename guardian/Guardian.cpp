#include "guardian/Guardian.hpp"

#include "contract/MainApplication.hpp"
#include "guardian/HeartbeatRecord.hpp"
#include "guardian/InstanceMatch.hpp"
#include "guardian/KivRecoveryDecision.hpp"
#include "guardian/RuntimeFiles.hpp"
#include "guardian/SupervisionTimings.hpp"
#include "platform/Bundle.hpp"
#include "platform/FileManager.hpp"
#include "platform/MainQueue.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/RunningApplication.hpp"
#include "platform/Timer.hpp"
#include "platform/Workspace.hpp"

#include <optional>
#include <string>
#include <system_error>

namespace {

std::filesystem::path mainApplicationURL() {
    std::filesystem::path url = platform::Bundle::main().bundleURL();
    for (int component = 0; component < contract::guardianBundleDepth; ++component) {
        url = platform::deletingLastPathComponent(url);
    }
    return url;
}

std::filesystem::path runtimeDirectory() {
    return platform::FileManager::homeDirectoryForCurrentUser() / contract::runtimeDirectoryRelativePath;
}

// The first application with the main application's identifier that runs from `wanted` (the main
// application's bundle, standardized) and is not this process; the platform's order decides which one
// is first. The listing is asked for that location alone, so copies elsewhere cost the tick nothing;
// the rule is still applied to what it produces.
std::optional<platform::RunningApplication> findInstance(const std::filesystem::path& wanted) {
    const std::int32_t ownProcessIdentifier = platform::ProcessInfo::processIdentifier();
    for (auto& application :
         platform::RunningApplication::runningApplications(contract::bundleIdentifier, wanted)) {
        if (instanceMatch(application, wanted, ownProcessIdentifier) == InstanceMatch::matches) {
            return std::move(application);
        }
    }
    return std::nullopt;
}

} // namespace

Guardian::Guardian()
    : appURL(mainApplicationURL()), directory(runtimeDirectory()), runtimeFiles(directory),
      standardizedAppURL(platform::standardizedFileURL(appURL)), lastTick(platform::Date::now()) {}

void Guardian::applicationDidFinishLaunching() {
    std::weak_ptr<Guardian> weakGuardian = weak_from_this();
    // The run loop owns the timer; the returned handle is dropped and the timer is never invalidated.
    (void)platform::Timer::scheduledTimer(supervision::tickInterval, true, [weakGuardian](platform::Timer&) {
        if (std::shared_ptr<Guardian> guardian = weakGuardian.lock()) {
            guardian->tick();
        }
    });
    tick();
}

void Guardian::tick() {
    // 1. Time: one `now` for every comparison and assignment of this tick.
    const platform::Date now = platform::Date::now();
    const double timeSinceLastTick = now.timeIntervalSince(lastTick);
    lastTick = now;

    // 2. Recovery gate: off ends the guardian; a read that failed for reasons of its own ends only
    // this tick.
    const RecoveryFlag flag = readRecoveryFlagFile(runtimeFiles.recoveryFlag);
    if (flag == RecoveryFlag::unreadable) {
        return;
    }
    if (flag == RecoveryFlag::off) {
        platform::Application::shared().terminate();
        return;
    }

    // 3. Instance lookup. 4. Bookkeeping: a new process identifier starts a grace period.
    std::optional<platform::RunningApplication> instance = findInstance(standardizedAppURL);
    if (instance && instance->processIdentifier() != lastPID) {
        lastPID = instance->processIdentifier();
        lastLaunch = now;
    }

    // A wall clock that went back since the previous tick (set by hand, or corrected by a time
    // service) counts as a wake too: otherwise `lastLaunch` would lie in the future, and no launch and
    // no kill would come until the clock had caught up with it.
    const bool justWoke = timeSinceLastTick > supervision::wakeThreshold || timeSinceLastTick < 0.0;

    // 5. Heartbeat, for the instance found or for process identifier 0. A read that failed for a
    // reason of its own starts or continues a run of such failures; any other outcome ends it. A wake
    // starts the run afresh, so that it is measured, like the grace period, from a tick the clock
    // agrees with.
    const std::int64_t instanceProcessIdentifier = instance ? std::int64_t{instance->processIdentifier()} : 0;
    const HeartbeatReading heartbeat =
        readHeartbeatFile(runtimeFiles.heartbeat, now, instanceProcessIdentifier);
    const bool heartbeatUnread = heartbeat.problem == HeartbeatProblem::unreadable;
    if (!heartbeatUnread) {
        heartbeatUnreadableSince.reset();
    } else if (!heartbeatUnreadableSince || justWoke) {
        heartbeatUnreadableSince = now;
    }

    // 6. Decision.
    const KivRecoveryDecision decision = kivRecoveryDecision(
        true, instance.has_value(), now.timeIntervalSince(lastLaunch), heartbeat.heartbeatAge(), justWoke);

    // 7. Wake (or clock step back): a fresh grace period and no action in this tick.
    if (justWoke) {
        lastLaunch = now;
        return;
    }

    // 8. Action.
    if (decision == KivRecoveryDecision::replaceUnresponsive) {
        // A heartbeat that could not be read says nothing about the instance, and a kill would lose
        // its user's work: no kill on it. Reads that have failed in a row for a whole grace period
        // count as no heartbeat, so a hung Kiv is still replaced while they keep failing.
        if (heartbeatUnread && now.timeIntervalSince(*heartbeatUnreadableSince) < supervision::gracePeriod) {
            return;
        }
        (void)instance->forceTerminate();
        lastLaunch = now;
        return;
    }
    if (decision == KivRecoveryDecision::launch) {
        if (launching) {
            return;
        }
        if (!(now.timeIntervalSince(lastLaunch) > supervision::launchCooldown)) {
            return;
        }
        launching = true;
        lastLaunch = now;

        platform::OpenConfiguration configuration;
        configuration.activates = false;
        configuration.arguments = {std::string(contract::backgroundArgument)};

        // 9. The completion holds the Guardian until its main-queue block has cleared `launching`;
        // the outcome itself is not looked at.
        std::shared_ptr<Guardian> self = shared_from_this();
        platform::Workspace::shared().openApplication(
            appURL, configuration, [self](std::optional<platform::RunningApplication>, std::error_code) {
                platform::MainQueue::async([self] { self->launching = false; });
            });
    }
}
