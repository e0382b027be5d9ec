#pragma once
// Readers of the two files that the main application keeps in the runtime directory.
//
// Thread: the tick's (main) thread. Never block, never fail, keep no state.

#include "platform/Date.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>

// True only when "recovery-enabled" holds exactly "yes".
bool readRecoveryFlag(const std::filesystem::path& directory);

// The age in seconds of the heartbeat in "heartbeat.json" when it belongs to the process
// `instanceProcessIdentifier` (0 when no instance was found); may be negative; absent otherwise.
std::optional<double> readHeartbeatAge(const std::filesystem::path& directory, platform::Date now,
                                       std::int64_t instanceProcessIdentifier);
