#pragma once
// The rule that makes a running application the main application's instance, and the search that
// applies it to the running applications: the tick's look-up and kiv-doctor's are this one search.
//
// Thread: any. instanceMatch is pure; findInstance and isOtherCopyOfMainApplication ask the platform.

#include "guardian/HeartbeatRecord.hpp"
#include "platform/RunningApplication.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

// How one listed application with the main application's bundle identifier stands to the rule.
enum class InstanceMatch {
    // It runs from the main application's bundle and is not the looking process: a candidate. The
    // first candidate of the listing is the instance.
    matches,
    // Its bundle location is not known.
    noLocation,
    // It runs from another bundle location.
    otherLocation,
    // It is the looking process itself.
    ownProcess,
};

// The case's name as written here, as kiv-doctor reports it and the tests print it.
constexpr std::string_view toString(InstanceMatch value) {
    switch (value) {
    case InstanceMatch::matches:
        return "matches";
    case InstanceMatch::noLocation:
        return "noLocation";
    case InstanceMatch::otherLocation:
        return "otherLocation";
    case InstanceMatch::ownProcess:
        return "ownProcess";
    }
    return "unknown";
}

// `standardizedAppURL` is the main application's bundle after platform::standardizedFileURL;
// `ownProcessIdentifier` is the looking process's. The location is tested before the identifier.
InstanceMatch instanceMatch(const platform::RunningApplication& application,
                            const std::filesystem::path& standardizedAppURL,
                            std::int32_t ownProcessIdentifier);

// The instance: the first running application with the main application's identifier that the rule
// takes (instanceMatch with this process's identifier), in the platform's order; none when no
// application matches. `seen`, when given, is handed every listed application with how it stands to
// the rule, and the walk then goes on to the end of the listing (a report shows them all); without it
// the walk stops at the instance, and the listing is asked for the application's location alone (the
// same instance, without a step over copies elsewhere). Never fails.
std::optional<platform::RunningApplication>
findInstance(const std::filesystem::path& standardizedAppURL,
             const std::function<void(const platform::RunningApplication&, InstanceMatch)>& seen = {});

// Whether process `processIdentifier` is another copy of the main application: a process of the
// calling user that runs from a bundle with the main application's identifier at a location other
// than `standardizedAppURL`. Asks the platform about that one process alone. Never fails.
bool isOtherCopyOfMainApplication(std::int64_t processIdentifier,
                                  const std::filesystem::path& standardizedAppURL);

// Whether `heartbeat` is the record of another copy of the main application: it names a process other
// than the instance, and that process is such a copy. Asks the platform only in that case, so a tick
// whose record is the instance's pays nothing for it. Never fails.
bool isRecordOfOtherCopy(const HeartbeatReading& heartbeat, const std::filesystem::path& standardizedAppURL);
