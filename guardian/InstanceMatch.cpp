/*
 * Tells which running application is the main application's instance, and whether a heartbeat's
 * process belongs to another copy of it. findInstance passes each entry of the platform's listing
 * through instanceMatch, while isRecordOfOtherCopy goes from a heartbeat reading to a query about
 * one process. Both paths compare bundle locations with the same path, which the caller must have
 * standardized beforehand.
 */
#include "guardian/InstanceMatch.hpp"

#include "contract/MainApplication.hpp"
#include "platform/Bundle.hpp"
#include "platform/ProcessInfo.hpp"

#include <limits>
#include <string_view>

InstanceMatch instanceMatch(const platform::RunningApplication& application,
                            const std::filesystem::path& standardizedAppURL,
                            std::int32_t ownProcessIdentifier) {
    if (!application.bundleURL()) {
        return InstanceMatch::noLocation;
    }
    if (!platform::isAtStandardizedLocation(*application.bundleURL(), standardizedAppURL.native())) {
        return InstanceMatch::otherLocation;
    }
    // Reached only for a process at the main application's location, so a looking process that
    // runs from elsewhere gives otherLocation, not ownProcess.
    if (application.processIdentifier() == ownProcessIdentifier) {
        return InstanceMatch::ownProcess;
    }
    return InstanceMatch::matches;
}

std::optional<platform::RunningApplication>
findInstance(const std::filesystem::path& standardizedAppURL,
             const std::function<void(const platform::RunningApplication&, InstanceMatch)>& seen) {
    const std::int32_t ownProcessIdentifier = platform::ProcessInfo::processIdentifier();
    std::optional<platform::RunningApplication> instance;
    // Without a report to feed, the listing is asked for the main application's location alone: copies
    // elsewhere, which the rule would set aside, then cost the walk nothing. The order is the full
    // listing's without them, so the first match is the same.
    platform::RunningApplicationList listing =
        seen ? platform::RunningApplication::runningApplications(contract::bundleIdentifier)
             : platform::RunningApplication::runningApplications(contract::bundleIdentifier,
                                                                 standardizedAppURL);
    for (auto& application : listing) {
        const InstanceMatch match = instanceMatch(application, standardizedAppURL, ownProcessIdentifier);
        // The report must come before the move below, which gives up the entry's content.
        if (seen) {
            seen(application, match);
        }
        // With `seen` the walk goes on after a match: if entries 2 and 4 both match, both are
        // reported and 2 is kept.
        if (match == InstanceMatch::matches && !instance) {
            instance = std::move(application);
            if (!seen) {
                break;
            }
        }
    }
    return instance;
}

bool isOtherCopyOfMainApplication(std::int64_t processIdentifier,
                                  const std::filesystem::path& standardizedAppURL) {
    // Must precede the narrowing cast below: 4294967297 would become 1 and ask about an unrelated
    // process.
    if (processIdentifier <= 0 || processIdentifier > std::numeric_limits<std::int32_t>::max()) {
        return false; // names no process
    }
    const std::optional<std::filesystem::path> bundle = platform::RunningApplication::bundleURLOfProcess(
        static_cast<std::int32_t>(processIdentifier), contract::bundleIdentifier);
    // A process without a known bundle gives false, so it never counts as a copy.
    return bundle && !platform::isAtStandardizedLocation(*bundle, standardizedAppURL.native());
}

bool isRecordOfOtherCopy(const HeartbeatReading& heartbeat, const std::filesystem::path& standardizedAppURL) {
    // An absent recordProblem compares unequal, so a usable heartbeat stops here.
    return heartbeat.recordProblem == HeartbeatRecordProblem::otherProcess &&
           heartbeat.recordProcessIdentifier &&
           isOtherCopyOfMainApplication(*heartbeat.recordProcessIdentifier, standardizedAppURL);
}
