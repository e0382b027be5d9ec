// Readers of the runtime directory's two files, and the heartbeat record's rules.
//
// Both files belong to the main application, which may leave anything under their names. The reads
// go through platform::readFileBounded, which refuses what is not a regular file and never reads more
// than a small bound, so neither a FIFO nor a runaway file can stall the tick or swell the guardian.

#include "guardian/RuntimeFiles.hpp"

#include "contract/MainApplication.hpp"
#include "guardian/HeartbeatRecord.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessInfo.hpp"
#include "runtime/HeartbeatFormat.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using Json = nlohmann::json;

// Any JSON number, integer or not, as a double. true and false are not numbers.
std::optional<double> numberMember(const Json& object, std::string_view name) {
    const auto member = object.find(name);
    if (member == object.end()) {
        return std::nullopt;
    }
    if (const auto* value = member->get_ptr<const Json::number_float_t*>()) {
        return *value;
    }
    if (const auto* value = member->get_ptr<const Json::number_unsigned_t*>()) {
        return static_cast<double>(*value);
    }
    if (const auto* value = member->get_ptr<const Json::number_integer_t*>()) {
        return static_cast<double>(*value);
    }
    return std::nullopt;
}

// A JSON integer in the signed 64-bit range, or a number whose value is exactly such an integer.
std::optional<std::int64_t> integerValue(const Json& value) {
    // The parser keeps a non-negative integer as unsigned and a negative one as signed; an integer
    // outside both 64-bit ranges, and any number written with a fraction or an exponent, arrives as a
    // double.
    if (const auto* number = value.get_ptr<const Json::number_unsigned_t*>()) {
        if (*number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(*number);
    }
    if (const auto* number = value.get_ptr<const Json::number_integer_t*>()) {
        return *number;
    }
    if (const auto* number = value.get_ptr<const Json::number_float_t*>()) {
        // [-2^63, 2^63) is exactly the range in which the conversion is defined; 2^63 itself, which
        // is also what 9223372036854775807.0 rounds to, is out. The comparisons fail for NaN.
        const double whole = *number;
        if (whole >= -0x1p63 && whole < 0x1p63 && std::trunc(whole) == whole) {
            return static_cast<std::int64_t>(whole);
        }
    }
    return std::nullopt;
}

std::optional<Json> parseObject(std::string_view record) {
    // The parser takes a NUL byte for the end of its input and would accept "{...}" followed by a NUL
    // and anything at all. A JSON text can hold no raw NUL (not even inside a string), so any NUL makes
    // the record malformed; a file cut short or padded with zeros after a crash is one of these.
    if (record.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    try {
        // No callback, no exceptions for malformed input, no comments. The parser refuses ill-formed
        // UTF-8 and unpaired surrogate escapes in strings, numbers too large for a double, and
        // trailing content other than whitespace.
        Json value = Json::parse(record.begin(), record.end(), nullptr, /*allow_exceptions=*/false,
                                 /*ignore_comments=*/false);
        if (!value.is_object()) {
            return std::nullopt; // also the discarded value of a failed parse
        }
        return value;
    } catch (const std::exception&) {
        // Only an allocation failure can get here; like any other unreadable record, it is no record.
        return std::nullopt;
    }
}

} // namespace

HeartbeatReading heartbeatFromRecord(std::string_view record, platform::Date now,
                                     std::int64_t instanceProcessIdentifier) {
    HeartbeatReading reading;
    reading.instanceProcessIdentifier = instanceProcessIdentifier;
    const std::optional<Json> object = parseObject(record);
    if (!object) {
        reading.problem = HeartbeatProblem::notJSONObject;
        return reading;
    }
    // "uptime", when it is a number, decides alone; "time" is only its fallback. The uptime is read
    // now, after the parse, so the age is measured at the latest possible moment.
    if (const std::optional<double> uptime = numberMember(*object, runtime::heartbeatMember::uptime)) {
        reading.age = platform::ProcessInfo::systemUptime() - *uptime;
        reading.stamp = HeartbeatStamp::uptime;
    } else if (const std::optional<double> time = numberMember(*object, runtime::heartbeatMember::time)) {
        reading.age = now.timeIntervalSince1970 - *time;
        reading.stamp = HeartbeatStamp::time;
    }
    const auto pid = object->find(runtime::heartbeatMember::pid);
    if (pid != object->end()) {
        reading.recordProcessIdentifier = integerValue(*pid);
    }
    if (!reading.age) {
        reading.problem = HeartbeatProblem::noNumericStamp;
    } else if (pid == object->end()) {
        reading.problem = HeartbeatProblem::pidMissing;
    } else if (!reading.recordProcessIdentifier) {
        reading.problem = HeartbeatProblem::pidNotInteger;
    } else if (*reading.recordProcessIdentifier != instanceProcessIdentifier) {
        reading.problem = HeartbeatProblem::otherProcess;
    }
    return reading;
}

std::optional<double> heartbeatAgeFromRecord(std::string_view record, platform::Date now,
                                             std::int64_t instanceProcessIdentifier) {
    return heartbeatFromRecord(record, now, instanceProcessIdentifier).heartbeatAge();
}

RecoveryFlagReading readRecoveryFlagState(const std::filesystem::path& directory) {
    // A few bytes are enough to decide: "yes" is ASCII, so comparing bytes also settles the UTF-8
    // question (content that is not valid UTF-8 can never equal it), and anything longer than the
    // bytes kept is off without reading further.
    static_assert(recoveryFlagShownBytes > contract::recoveryFlagOn.size());
    platform::FileRead read = platform::readFileStart(directory / std::string(contract::recoveryFlagFileName),
                                                      recoveryFlagShownBytes);
    RecoveryFlagReading reading;
    if (read.error) {
        // Only a failure that says something about the file switches supervision off; any other
        // leaves the question open until the next read.
        reading.state = read.error->problem == platform::FileReadProblem::transient ? RecoveryFlag::unreadable
                                                                                    : RecoveryFlag::off;
        reading.readError = read.error;
        return reading;
    }
    reading.state = read.content == contract::recoveryFlagOn ? RecoveryFlag::on : RecoveryFlag::off;
    reading.firstBytes = std::move(read.content);
    reading.size = read.size;
    return reading;
}

bool readRecoveryFlag(const std::filesystem::path& directory) {
    return readRecoveryFlagState(directory).state == RecoveryFlag::on;
}

HeartbeatReading readHeartbeat(const std::filesystem::path& directory, platform::Date now,
                               std::int64_t instanceProcessIdentifier) {
    platform::FileRead read = platform::readFileBoundedWithReason(
        directory / std::string(contract::heartbeatFileName), heartbeatRecordLimit);
    if (!read.error) {
        return heartbeatFromRecord(read.content, now, instanceProcessIdentifier);
    }
    HeartbeatReading reading;
    reading.instanceProcessIdentifier = instanceProcessIdentifier;
    reading.readError = read.error;
    switch (read.error->problem) {
    case platform::FileReadProblem::missing:
        reading.problem = HeartbeatProblem::missing;
        break;
    case platform::FileReadProblem::permission:
        reading.problem = HeartbeatProblem::permission;
        break;
    case platform::FileReadProblem::notRegularFile:
        reading.problem = HeartbeatProblem::notRegularFile;
        break;
    case platform::FileReadProblem::tooLarge:
        reading.problem = HeartbeatProblem::tooLarge;
        break;
    case platform::FileReadProblem::transient:
        reading.problem = HeartbeatProblem::unreadable;
        break;
    }
    return reading;
}

std::optional<double> readHeartbeatAge(const std::filesystem::path& directory, platform::Date now,
                                       std::int64_t instanceProcessIdentifier) {
    return readHeartbeat(directory, now, instanceProcessIdentifier).heartbeatAge();
}
