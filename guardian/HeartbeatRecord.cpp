// The heartbeat record's rules: the bytes of "heartbeat.json" in, the heartbeat's age out.

#include "guardian/HeartbeatRecord.hpp"

#include "platform/ProcessInfo.hpp"
#include "runtime/HeartbeatFormat.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

using Json = nlohmann::json;

// The member `name` of the object `record`, or nothing.
const Json* member(const Json& record, std::string_view name) {
    const auto found = record.find(std::string(name));
    return found == record.end() ? nullptr : &*found;
}

// Any JSON number, integer or not, as a double. true and false are not numbers.
std::optional<double> numberValue(const Json* value) {
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

// A JSON integer in the signed 64-bit range, or a number whose value is exactly such an integer. The
// parser keeps a non-negative integer as unsigned, a negative one as signed, and an integer outside
// both 64-bit ranges, and any number written with a fraction or an exponent, as a double.
std::optional<std::int64_t> integerValue(const Json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        // [-2^63, 2^63) is exactly the range in which the conversion is defined; 2^63 itself, which
        // is also what 9223372036854775807.0 rounds to, is out. The comparisons fail for NaN. The
        // conversion truncates, so an integral number is one that survives the way back (and the
        // guardian needs no libm for std::trunc).
        const auto number = value->get<double>();
        if (number >= -0x1p63 && number < 0x1p63) {
            const auto integer = static_cast<std::int64_t>(number);
            if (static_cast<double>(integer) == number) {
                return integer;
            }
        }
    }
    return std::nullopt;
}

// `record` parsed, when it is one JSON text whose top level is an object.
std::optional<Json> parseObject(std::string_view record) {
    // The parser takes a NUL byte for the end of its input and would accept "{...}" followed by a NUL
    // and anything at all. A JSON text can hold no raw NUL (not even inside a string), so any NUL makes
    // the record malformed; a file cut short or padded with zeros after a crash is one of these.
    if (record.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    try {
        // Strict (nothing but whitespace after the text), no comments, no exceptions for a malformed
        // text. The parser refuses ill-formed UTF-8 and unpaired surrogate escapes in strings, numbers
        // too large for a double, and trailing content other than whitespace. A member given twice
        // counts with its last value.
        Json parsed = Json::parse(record.begin(), record.end(), nullptr, /*allow_exceptions=*/false,
                                  /*ignore_comments=*/false);
        if (!parsed.is_object()) {
            return std::nullopt; // also a malformed text, which parses as "discarded"
        }
        return parsed;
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
    const std::optional<Json> parsed = parseObject(record);
    if (!parsed) {
        reading.recordProblem = HeartbeatRecordProblem::notJSONObject;
        return reading;
    }
    // "uptime", when it is a number, decides alone; "time" is only its fallback. The uptime is read
    // now, after the parse, so the age is measured at the latest possible moment.
    if (const std::optional<double> uptime =
            numberValue(member(*parsed, kiv::runtime::heartbeatMember::uptime))) {
        reading.age = platform::ProcessInfo::systemUptime() - *uptime;
        reading.stamp = HeartbeatStamp::uptime;
    } else if (const std::optional<double> time =
                   numberValue(member(*parsed, kiv::runtime::heartbeatMember::time))) {
        reading.age = now.timeIntervalSince1970 - *time;
        reading.stamp = HeartbeatStamp::time;
    }
    const Json* pid = member(*parsed, kiv::runtime::heartbeatMember::pid);
    reading.recordProcessIdentifier = integerValue(pid);
    if (!reading.age) {
        reading.recordProblem = HeartbeatRecordProblem::noNumericStamp;
    } else if (pid == nullptr) {
        reading.recordProblem = HeartbeatRecordProblem::pidMissing;
    } else if (!reading.recordProcessIdentifier) {
        reading.recordProblem = HeartbeatRecordProblem::pidNotInteger;
    } else if (*reading.recordProcessIdentifier != instanceProcessIdentifier) {
        reading.recordProblem = HeartbeatRecordProblem::otherProcess;
    }
    return reading;
}
