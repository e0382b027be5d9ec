#pragma once
// The heartbeat record apart from the file that holds it: the bytes of "heartbeat.json" in, the
// heartbeat's age out (HeartbeatRecord.cpp). readHeartbeatAge (RuntimeFiles.hpp) is this applied to
// the file's content; it is declared on its own so that the record's rules can be exercised without a
// file system.
//
// Thread: any. Never blocks, never fails, keeps no state. Reads the system uptime
// (platform::ProcessInfo::systemUptime) at the moment it needs it, that is only when the record's
// "uptime" is the stamp in use.

#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "runtime/HeartbeatFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// A heartbeat file larger than this many bytes counts as no heartbeat.
inline constexpr std::size_t heartbeatRecordLimit = 64 * 1024;

// The member of the record that an age is measured from.
enum class HeartbeatStamp { uptime, time };

// The member's name in the record.
constexpr std::string_view toString(HeartbeatStamp value) {
    switch (value) {
    case HeartbeatStamp::uptime:
        return kiv::runtime::heartbeatMember::uptime;
    case HeartbeatStamp::time:
        return kiv::runtime::heartbeatMember::time;
    }
    return "unknown";
}

// Why a heartbeat counts as none. The first five come from reading the file (readHeartbeat in
// RuntimeFiles.hpp), the others from the record's bytes.
enum class HeartbeatProblem {
    missing,        // no file under the name (or no runtime directory)
    permission,     // the file may not be read
    notRegularFile, // a FIFO, a device, a directory, ...
    tooLarge,       // more than heartbeatRecordLimit bytes
    unreadable,     // the read failed for a reason that says nothing about the file (see readError)
    notJSONObject,  // not one JSON text, or its top level is not an object
    noNumericStamp, // neither "uptime" nor "time" is a number
    pidMissing,     // no "pid"
    pidNotInteger,  // "pid" is not a signed 64-bit integer (1234.0 counts as one)
    otherProcess,   // "pid" is not the instance's process identifier
};

// The case's name as written here, as kiv-doctor reports it and the tests print it.
constexpr std::string_view toString(HeartbeatProblem value) {
    switch (value) {
    case HeartbeatProblem::missing:
        return "missing";
    case HeartbeatProblem::permission:
        return "permission";
    case HeartbeatProblem::notRegularFile:
        return "notRegularFile";
    case HeartbeatProblem::tooLarge:
        return "tooLarge";
    case HeartbeatProblem::unreadable:
        return "unreadable";
    case HeartbeatProblem::notJSONObject:
        return "notJSONObject";
    case HeartbeatProblem::noNumericStamp:
        return "noNumericStamp";
    case HeartbeatProblem::pidMissing:
        return "pidMissing";
    case HeartbeatProblem::pidNotInteger:
        return "pidNotInteger";
    case HeartbeatProblem::otherProcess:
        return "otherProcess";
    }
    return "unknown";
}

// Everything a heartbeat reading found out, for the guardian (heartbeatAge()) and for a report.
struct HeartbeatReading {
    // The record's age and the stamp it is measured from, whenever the record has a numeric stamp,
    // also when a later rule makes it count as none. May be negative.
    std::optional<double> age;
    std::optional<HeartbeatStamp> stamp;
    // Why the heartbeat counts as none; absent when it gives an age.
    std::optional<HeartbeatProblem> problem;
    // The record's "pid" as an integer, when it is one.
    std::optional<std::int64_t> recordProcessIdentifier;
    // The identifier the record was held against (0 when no instance was found).
    std::int64_t instanceProcessIdentifier = 0;
    // The failed read behind missing, permission, notRegularFile, tooLarge and unreadable.
    std::optional<platform::FileReadError> readError;

    // The heartbeat age as the tick uses it: `age` unless a rule makes the heartbeat count as none.
    std::optional<double> heartbeatAge() const { return problem ? std::nullopt : age; }
};

// The record `record` (one JSON text in UTF-8 whose top level is an object) held against the instance
// `instanceProcessIdentifier`: its age is the current uptime minus "uptime" when "uptime" is a number,
// otherwise `now` minus "time" when "time" is a number. The rules are tested in this order: the bytes
// are such a JSON text (else notJSONObject), a stamp is a number (else noNumericStamp), "pid" is present
// (else pidMissing), it is a signed 64-bit integer (else pidNotInteger; 1234.0 counts as 1234), it equals
// `instanceProcessIdentifier` (else otherProcess).
HeartbeatReading heartbeatFromRecord(std::string_view record, platform::Date now,
                                     std::int64_t instanceProcessIdentifier);

// heartbeatFromRecord(...).heartbeatAge(): the age in seconds when the record gives one, absent
// otherwise. May be negative.
std::optional<double> heartbeatAgeFromRecord(std::string_view record, platform::Date now,
                                             std::int64_t instanceProcessIdentifier);
