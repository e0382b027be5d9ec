#pragma once
// The supervision policy: from five facts about the main application, the one action to take.
//
// Pure: reads no clock, file or state; any thread.

#include <optional>
#include <string_view>

enum class KivRecoveryDecision { stop, wait, launch, replaceUnresponsive };

// The case's name as written here, as kiv-doctor reports it and the tests print it.
constexpr std::string_view toString(KivRecoveryDecision value) {
    switch (value) {
    case KivRecoveryDecision::stop:
        return "stop";
    case KivRecoveryDecision::wait:
        return "wait";
    case KivRecoveryDecision::launch:
        return "launch";
    case KivRecoveryDecision::replaceUnresponsive:
        return "replaceUnresponsive";
    }
    return "unknown";
}

// `launchAge`: seconds since the start of the instance's grace period (may be negative).
// `heartbeatAge`: seconds since the last usable heartbeat, absent when there is none.
// `justWoke`: the time since the previous tick exceeded the wake threshold.
KivRecoveryDecision kivRecoveryDecision(bool wanted, bool running, double launchAge,
                                        std::optional<double> heartbeatAge, bool justWoke);
