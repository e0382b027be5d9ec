#pragma once
// The supervision policy: from five facts about the main application, the one action to take.
//
// Pure: reads no clock, file or state; any thread.

#include <optional>

enum class KivRecoveryDecision { stop, wait, launch, replaceUnresponsive };

// `launchAge`: seconds since the start of the instance's grace period (may be negative).
// `heartbeatAge`: seconds since the last usable heartbeat, absent when there is none.
// `justWoke`: the time since the previous tick exceeded the wake threshold.
KivRecoveryDecision kivRecoveryDecision(bool wanted, bool running, double launchAge,
                                        std::optional<double> heartbeatAge, bool justWoke);
