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

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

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
std::optional<std::int64_t> integerMember(const Json& object, std::string_view name) {
    const auto member = object.find(name);
    if (member == object.end()) {
        return std::nullopt;
    }
    // The parser keeps a non-negative integer as unsigned and a negative one as signed; an integer
    // outside both 64-bit ranges, and any number written with a fraction or an exponent, arrives as a
    // double.
    if (const auto* value = member->get_ptr<const Json::number_unsigned_t*>()) {
        if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(*value);
    }
    if (const auto* value = member->get_ptr<const Json::number_integer_t*>()) {
        return *value;
    }
    if (const auto* value = member->get_ptr<const Json::number_float_t*>()) {
        // [-2^63, 2^63) is exactly the range in which the conversion is defined; 2^63 itself, which
        // is also what 9223372036854775807.0 rounds to, is out. The comparisons fail for NaN.
        const double number = *value;
        if (number >= -0x1p63 && number < 0x1p63 && std::trunc(number) == number) {
            return static_cast<std::int64_t>(number);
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

std::optional<double> heartbeatAgeFromRecord(std::string_view record, platform::Date now,
                                             std::int64_t instanceProcessIdentifier) {
    const std::optional<Json> object = parseObject(record);
    if (!object) {
        return std::nullopt;
    }
    const std::optional<std::int64_t> recordProcessIdentifier = integerMember(*object, "pid");
    if (!recordProcessIdentifier || *recordProcessIdentifier != instanceProcessIdentifier) {
        return std::nullopt;
    }
    // "uptime", when it is a number, decides alone; "time" is only its fallback. The uptime is read
    // now, after the parse, so the age is measured at the latest possible moment.
    if (const std::optional<double> uptime = numberMember(*object, "uptime")) {
        return platform::ProcessInfo::systemUptime() - *uptime;
    }
    if (const std::optional<double> time = numberMember(*object, "time")) {
        return now.timeIntervalSince1970 - *time;
    }
    return std::nullopt;
}

bool readRecoveryFlag(const std::filesystem::path& directory) {
    // Reading one byte more than "yes" holds is enough to decide: anything longer is off without
    // reading further. "yes" is ASCII, so comparing bytes also settles the UTF-8 question: content
    // that is not valid UTF-8 can never equal it.
    const std::optional<std::string> content = platform::readFileBounded(
        directory / std::string(contract::recoveryFlagFileName), contract::recoveryFlagOn.size());
    return content && *content == contract::recoveryFlagOn;
}

std::optional<double> readHeartbeatAge(const std::filesystem::path& directory, platform::Date now,
                                       std::int64_t instanceProcessIdentifier) {
    const std::optional<std::string> record =
        platform::readFileBounded(directory / std::string(contract::heartbeatFileName), heartbeatRecordLimit);
    if (!record) {
        return std::nullopt;
    }
    return heartbeatAgeFromRecord(*record, now, instanceProcessIdentifier);
}
