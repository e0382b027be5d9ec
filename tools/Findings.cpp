// kiv-doctor's findings. Every fact comes from the code the guardian runs: the runtime readers'
// diagnostic forms, the guardian's instance search over the platform's listing, and the tick's step;
// only the login entry is read here, since the guardian never reads it.

#include "tools/Findings.hpp"

#include "contract/MainApplication.hpp"
#include "guardian/SupervisionTimings.hpp"
#include "platform/Bundle.hpp"
#include "platform/RunningApplication.hpp"
#include "runtime/LoginEntry.hpp"

#include <system_error>

namespace doctor {

namespace {

namespace fs = std::filesystem;

// An autostart entry is a few lines; anything larger is not one.
constexpr std::size_t loginEntryLimit = 64 * 1024;

// The same location, or the same file under another spelling (a symbolic link on the way).
bool sameFile(const fs::path& one, const fs::path& other) {
    if (platform::standardizedFileURL(one) == platform::standardizedFileURL(other)) {
        return true;
    }
    std::error_code error;
    return fs::equivalent(one, other, error) && !error;
}

LoginEntry readLoginEntry(const fs::path& home, const fs::path& guardianExecutable) {
    LoginEntry entry;
    entry.file = kiv::runtime::guardianAutostartEntryFile(home);
    platform::FileRead read = platform::readFileBoundedWithReason(entry.file, loginEntryLimit);
    if (read.error) {
        entry.readError = read.error;
        return entry;
    }
    kiv::runtime::DesktopEntry desktopEntry = kiv::runtime::parseDesktopEntry(read.content);
    entry.hidden = desktopEntry.hidden;
    entry.execValue = std::move(desktopEntry.execValue);
    entry.exec = std::move(desktopEntry.exec);
    if (entry.exec && !entry.exec->empty()) {
        // The writer registers the guardian's executable itself (kiv::runtime::guardianAutostartEntry).
        const fs::path program = entry.exec->front();
        entry.pointsToThisGuardian = program.is_absolute() && sameFile(program, guardianExecutable);
    }
    return entry;
}

} // namespace

Findings examine(const fs::path& appURL, const ProcessStartReader& readStart) {
    Findings findings;
    findings.now = platform::Date::now();
    findings.appURL = appURL;
    findings.guardianURL = appURL / contract::guardianBundleRelativePath;
    const fs::path home = platform::FileManager::homeDirectoryForCurrentUser();
    findings.runtimeDirectory = home / contract::runtimeDirectoryRelativePath;

    // In the tick's order: the flag, the instance, its heartbeat.
    findings.flag = readRecoveryFlagState(findings.runtimeDirectory);

    const fs::path wantedGuardian = platform::standardizedFileURL(findings.guardianURL);
    for (const auto& guardian :
         platform::RunningApplication::runningApplications(contract::guardianBundleIdentifier)) {
        if (guardian.bundleURL() && platform::standardizedFileURL(*guardian.bundleURL()) == wantedGuardian) {
            findings.guardians.push_back(guardian.processIdentifier());
            if (guardian.isStopped()) {
                findings.stoppedGuardians.push_back(guardian.processIdentifier());
            }
        }
    }

    // The guardian's own search, shown every application it walks past.
    const std::optional<platform::RunningApplication> instance = findInstance(
        platform::standardizedFileURL(appURL),
        [&findings](const platform::RunningApplication& application, InstanceMatch match) {
            ListedApplication listed{application.processIdentifier(), application.bundleURL(), match};
            listed.stopped = application.isStopped();
            if (match == InstanceMatch::matches) {
                // The search answers the first match of the walk.
                listed.isInstance = findings.instances.empty();
                findings.instances.push_back(listed.processIdentifier);
            }
            findings.applications.push_back(std::move(listed));
        });
    if (instance) {
        findings.instance = instance->processIdentifier();
        findings.instanceStopped = instance->isStopped();
        if (readStart) {
            findings.instanceStart = readStart(*findings.instance);
        }
    }
    findings.infoPlistProblem = platform::Bundle(appURL).infoPlistProblem();
    if (findings.infoPlistProblem) {
        findings.unrecognised = platform::RunningApplication::processesInBundle(appURL);
    }

    findings.heartbeat = readHeartbeat(findings.runtimeDirectory, findings.now,
                                       findings.instance ? std::int64_t{*findings.instance} : 0);
    findings.loginEntry =
        readLoginEntry(home, findings.guardianURL / contract::guardianExecutableRelativePath);

    // The tick's own step, for a look from outside: past the grace period, no wake, nothing pending.
    SupervisionFacts facts{findings.now, findings.now, findings.flag.state, findings.instance,
                           findings.heartbeat};
    findings.recordOfOtherCopy =
        isRecordOfOtherCopy(findings.heartbeat, platform::standardizedFileURL(appURL));
    facts.recordOfOtherCopy = findings.recordOfOtherCopy;
    findings.step = supervisionStep(oneLookState(findings.instance), facts);
    return findings;
}

bool guardianRuns(const Findings& findings) {
    return findings.stoppedGuardians.size() < findings.guardians.size();
}

bool supervised(const Findings& findings) {
    return findings.flag.state == RecoveryFlag::on && guardianRuns(findings);
}

bool heartbeatLate(const Findings& findings) {
    const std::optional<double> age = findings.heartbeat.heartbeatAge();
    return age && *age > lateHeartbeatAge && *age < supervision::heartbeatLimit;
}

std::optional<double> replacedIn(const Findings& findings) {
    const std::optional<double> age = findings.heartbeat.heartbeatAge();
    if (!findings.instance || !age || findings.step.action != SupervisionAction::wait) {
        return std::nullopt;
    }
    return supervision::heartbeatLimit - *age;
}

DoctorStatus doctorStatus(const Findings& findings) {
    if (findings.infoPlistProblem || findings.flag.state == RecoveryFlag::unreadable) {
        return DoctorStatus::unknown;
    }
    if (findings.flag.state == RecoveryFlag::off || !findings.instance || findings.guardians.empty()) {
        return DoctorStatus::notRunning;
    }
    if (!guardianRuns(findings) || findings.instanceStopped || findings.instances.size() > 1) {
        return DoctorStatus::unhealthy;
    }
    // The guardian's own step decides the rest: a skip says nothing of the instance.
    switch (findings.step.action) {
    case SupervisionAction::wait:
        return DoctorStatus::healthy;
    case SupervisionAction::skip:
        return DoctorStatus::unknown;
    case SupervisionAction::stop:
    case SupervisionAction::launch:
    case SupervisionAction::kill:
        break;
    }
    return DoctorStatus::unhealthy;
}

bool healthy(const Findings& findings) {
    return doctorStatus(findings) == DoctorStatus::healthy;
}

} // namespace doctor
