#pragma once
// The heartbeat record apart from the file that holds it: the bytes of "heartbeat.json" in, the
// heartbeat's age out (HeartbeatRecord.cpp). The file readers (readHeartbeatFile for the tick,
// readHeartbeat for a report; RuntimeFiles.hpp) apply this to the file's content; it is declared on its
// own so that the record's rules can be exercised without a file system.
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

// Why a heartbeat record's bytes give no age. A heartbeat file that can't be read gives none either,
// for the platform's reason (platform::FileReadProblem in HeartbeatReading::readError).
enum class HeartbeatRecordProblem {
    notJSONObject,  // not one JSON text, or its top level is not an object
    noNumericStamp, // neither "uptime" nor "time" is a number
    pidMissing,     // no "pid"
    pidNotInteger,  // "pid" is not a signed 64-bit integer (1234.0 counts as one)
    otherProcess,   // "pid" is not the instance's process identifier
};

// The case's name as written here, as kiv-doctor reports it and the tests print it.
constexpr std::string_view toString(HeartbeatRecordProblem value) {
    switch (value) {
    case HeartbeatRecordProblem::notJSONObject:
        return "notJSONObject";
    case HeartbeatRecordProblem::noNumericStamp:
        return "noNumericStamp";
    case HeartbeatRecordProblem::pidMissing:
        return "pidMissing";
    case HeartbeatRecordProblem::pidNotInteger:
        return "pidNotInteger";
    case HeartbeatRecordProblem::otherProcess:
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
    // Why the heartbeat counts as none, when it does: the file could not be read (readError, with the
    // platform's problem: missing, permission, notRegularFile, tooLarge over heartbeatRecordLimit, or
    // unreadable), or the record breaks a rule (recordProblem). Never both.
    std::optional<platform::FileReadError> readError;
    std::optional<HeartbeatRecordProblem> recordProblem;
    // The record's "pid" as an integer, when it is one.
    std::optional<std::int64_t> recordProcessIdentifier;
    // The identifier the record was held against (0 when no instance was found).
    std::int64_t instanceProcessIdentifier = 0;

    bool countsAsNone() const { return readError || recordProblem; }
    // The heartbeat age as the tick uses it: `age` unless the heartbeat counts as none.
    std::optional<double> heartbeatAge() const { return countsAsNone() ? std::nullopt : age; }
    // Why the heartbeat counts as none, by the name of the read's or the record's problem; nothing
    // when it gives an age.
    std::optional<std::string_view> problemName() const {
        if (readError) {
            return toString(readError->problem);
        }
        if (recordProblem) {
            return toString(*recordProblem);
        }
        return std::nullopt;
    }
};

// The record `record` (one JSON text in UTF-8 whose top level is an object) held against the instance
// `instanceProcessIdentifier`: its age is the current uptime minus "uptime" when "uptime" is a number,
// otherwise `now` minus "time" when "time" is a number. The rules are tested in this order: the bytes
// are such a JSON text (else notJSONObject), a stamp is a number (else noNumericStamp), "pid" is present
// (else pidMissing), it is a signed 64-bit integer (else pidNotInteger; 1234.0 counts as 1234), it equals
// `instanceProcessIdentifier` (else otherProcess).
HeartbeatReading heartbeatFromRecord(std::string_view record, platform::Date now,
                                     std::int64_t instanceProcessIdentifier);
