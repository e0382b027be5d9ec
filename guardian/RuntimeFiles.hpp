#pragma once
// Readers of the two files that the main application keeps in the runtime directory.
//
// Thread: the tick's (main) thread. Never block, never fail, keep no state. Each file has two readers:
// the tick's, which takes the file's location built once (RuntimeFileLocations), and a report's
// (kiv-doctor), which takes the runtime directory and also says why. The report's readers are the
// tick's applied to the file in that directory, so a report and the tick cannot disagree.

#include "guardian/HeartbeatRecord.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// What "recovery-enabled" says.
enum class RecoveryFlag {
    // Exactly "yes": supervision is on.
    on,
    // Anything else: missing, not a regular file, not to be read for permission, other content.
    off,
    // The read failed for a reason that says nothing about the file (descriptor table full, no
    // memory, an I/O error, ...): no answer this time.
    unreadable,
};

// The case's name as written here, as kiv-doctor reports it and the tests print it.
constexpr std::string_view toString(RecoveryFlag value) {
    switch (value) {
    case RecoveryFlag::on:
        return "on";
    case RecoveryFlag::off:
        return "off";
    case RecoveryFlag::unreadable:
        return "unreadable";
    }
    return "unknown";
}

// The flag's first bytes that a reading keeps: enough to decide and to show what the file begins with.
inline constexpr std::size_t recoveryFlagShownBytes = 16;

struct RecoveryFlagReading {
    RecoveryFlag state = RecoveryFlag::off;
    // When the file could not be read: why (the read's unreadable for the state unreadable, any other
    // problem for off).
    std::optional<platform::FileReadError> readError;
    // When it was read: its first bytes (at most recoveryFlagShownBytes) and its reported size.
    std::string firstBytes;
    std::uintmax_t size = 0;
};

// The locations of the two files in a runtime directory, built once: the tick reads both files at every
// tick and builds no path for them.
struct RuntimeFileLocations {
    explicit RuntimeFileLocations(const std::filesystem::path& directory);
    std::filesystem::path recoveryFlag; // directory / "recovery-enabled"
    std::filesystem::path heartbeat;    // directory / "heartbeat.json"
};

// The tick's: what the flag file at `file` says (on only for exactly "yes").
RecoveryFlag readRecoveryFlagFile(const std::filesystem::path& file);

// The report's: readRecoveryFlagFile for "recovery-enabled" in `directory`, with why and what it holds.
RecoveryFlagReading readRecoveryFlagState(const std::filesystem::path& directory);

// The tick's: the heartbeat file at `file` read and held against `instanceProcessIdentifier` (see
// heartbeatFromRecord); a file that can't be read counts as none, with the reason of the failed read.
HeartbeatReading readHeartbeatFile(const std::filesystem::path& file, platform::Date now,
                                   std::int64_t instanceProcessIdentifier);

// The report's: readHeartbeatFile for "heartbeat.json" in `directory`.
HeartbeatReading readHeartbeat(const std::filesystem::path& directory, platform::Date now,
                               std::int64_t instanceProcessIdentifier);
