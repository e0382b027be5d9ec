#pragma once
// The heartbeat record apart from the file that holds it: the bytes of "heartbeat.json" in, the
// heartbeat's age out. readHeartbeatAge (RuntimeFiles.hpp) is this applied to the file's content; it
// is declared on its own so that the record's rules can be exercised without a file system.
//
// Thread: any. Never blocks, never fails, keeps no state. Reads the system uptime
// (platform::ProcessInfo::systemUptime) at the moment it needs it, that is only when the record's
// "uptime" is the stamp in use.

#include "platform/Date.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// A heartbeat file larger than this many bytes counts as no heartbeat.
inline constexpr std::size_t heartbeatRecordLimit = 64 * 1024;

// The age in seconds of the record `record` (one JSON text in UTF-8 whose top level is an object)
// when its "pid" equals `instanceProcessIdentifier`: the current uptime minus "uptime" when "uptime"
// is a number, otherwise `now` minus "time" when "time" is a number. May be negative. Absent when the
// bytes are not such a JSON text, when neither stamp is a number, or when "pid" is missing, is not a
// signed 64-bit integer (1234.0 counts as 1234) or is another process's.
std::optional<double> heartbeatAgeFromRecord(std::string_view record, platform::Date now,
                                             std::int64_t instanceProcessIdentifier);
