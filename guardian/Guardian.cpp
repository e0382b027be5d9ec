#include "guardian/Guardian.hpp"

#include "contract/MainApplication.hpp"
#include "guardian/InstanceMatch.hpp"
#include "guardian/RuntimeFiles.hpp"
#include "guardian/SupervisionStep.hpp"
#include "guardian/SupervisionTimings.hpp"
#include "platform/Bundle.hpp"
#include "platform/FileManager.hpp"
#include "platform/MainQueue.hpp"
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
    // Time: one `now` for every comparison and assignment of this tick.
    SupervisionFacts facts;
    facts.now = platform::Date::now();
    facts.previousTick = lastTick;
    lastTick = facts.now;

    // The facts, in the tick's order. The flag comes first, and a tick that ends at it looks nothing
    // else up.
    facts.flag = readRecoveryFlagFile(runtimeFiles.recoveryFlag);
    std::optional<platform::RunningApplication> instance;
    if (!supervisionGate(state, facts.flag, facts.now, facts.previousTick)) {
        instance = findInstance(standardizedAppURL);
        if (instance) {
            facts.instance = instance->processIdentifier();
        }
        // The heartbeat, for the instance found or for process identifier 0.
        facts.heartbeat = readHeartbeatFile(runtimeFiles.heartbeat, facts.now,
                                            instance ? std::int64_t{instance->processIdentifier()} : 0);
        // Whether the record is another copy's: asked only when it names a process other than the
        // instance.
        facts.recordOfOtherCopy = isRecordOfOtherCopy(facts.heartbeat, standardizedAppURL);
    }

    const SupervisionStep step = supervisionStep(state, facts);
    state = step.state;

    switch (step.action) {
    case SupervisionAction::stop:
        platform::Application::shared().terminate();
        return;
    case SupervisionAction::skip:
    case SupervisionAction::wait:
        return;
    case SupervisionAction::kill:
        (void)instance->forceTerminate();
        return;
    case SupervisionAction::launch:
        break;
    }

    platform::OpenConfiguration configuration;
    configuration.activates = false;
    configuration.arguments = {std::string(contract::backgroundArgument)};

    // The completion holds the Guardian until its main-queue block has cleared `launching`; the
    // outcome itself is not looked at.
    std::shared_ptr<Guardian> self = shared_from_this();
    platform::Workspace::shared().openApplication(
        appURL, configuration, [self](std::optional<platform::RunningApplication>, std::error_code) {
            platform::MainQueue::async([self] { self->state.launching = false; });
        });
}
