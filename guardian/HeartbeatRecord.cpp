// The heartbeat record's rules: the bytes of "heartbeat.json" in, the heartbeat's age out.

#include "guardian/HeartbeatRecord.hpp"

#include "platform/ProcessInfo.hpp"
#include "runtime/HeartbeatFormat.hpp"

#include <fast_float/fast_float.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// How the parser turns the text of a number with a fraction or an exponent into a double. Its own way
// is strtod, with localeconv for the decimal point: a good third of a tick's parse, run with cold
// caches every three seconds. fast_float's from_chars gives the same double as strtod for every JSON
// number (the nearest, infinity past the largest, zero below the smallest), independent of the
// locale, in a fraction of the code; the standard library's own from_chars would do the same, but
// drags the math library into the process for a rounding-mode query. These are explicit
// specializations of the parser's own members for the one input this file parses (a range of
// const char*): a change of their signature in another version of the library fails to compile rather
// than fall back unnoticed.
using HeartbeatLexer =
    nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;

// The library declares both with attributes (pure; str never null) that GCC wants repeated here, and
// that Clang counts differently on a definition outside the class: they are left out.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-attributes"
#endif
template <> char HeartbeatLexer::get_decimal_point() noexcept {
    return '.';
}

template <> void HeartbeatLexer::strtof(double& f, const char* str, char** endptr) noexcept {
    const char* const end = str + std::strlen(str);
    const fast_float::from_chars_result read = fast_float::from_chars(str, end, f);
    if (read.ec != std::errc{}) {
        f = std::strtod(str, endptr); // not a number fast_float reads: not one the lexer passes on
        return;
    }
    *endptr = const_cast<char*>(read.ptr); // the parser's own signature: it only compares the pointer
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The lexer keeps each token twice: its text, for numbers and strings, and its raw characters, for
// error messages only. The record's parse reports no message (a malformed record is just malformed),
// so the raw characters, a vector push at every character read and a pop at every character put back,
// are not kept: these three members are the library's own (nlohmann 3.11.2, pinned below) without
// that bookkeeping. The text starts every parse empty; room for any token of a normal record is
// reserved once, where its growth 15, 30 ... cost an allocation at each step. The reservation can fail
// like the growth it replaces; the parser calls this noexcept member as before.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 &&
                  NLOHMANN_JSON_VERSION_PATCH == 2,
              "HeartbeatLexer's reset, get and unget repeat the bodies of this version's lexer");
template <> void HeartbeatLexer::reset() noexcept {
    constexpr std::size_t tokenRoom = 64;
    token_buffer.reserve(tokenRoom);
    token_buffer.clear();
}

template <> HeartbeatLexer::char_int_type HeartbeatLexer::get() {
    ++position.chars_read_total;
    ++position.chars_read_current_line;
    if (next_unget) {
        next_unget = false; // the character put back is read again
    } else {
        current = ia.get_character();
    }
    if (current == '\n') {
        ++position.lines_read;
        position.chars_read_current_line = 0;
    }
    return current;
}

template <> void HeartbeatLexer::unget() {
    next_unget = true;
    --position.chars_read_total;
    if (position.chars_read_current_line == 0) {
        if (position.lines_read > 0) {
            --position.lines_read;
        }
    } else {
        --position.chars_read_current_line;
    }
}

namespace {

using Json = nlohmann::json;

// One of the three members as the parser reported it, in the parser's own kinds of number: a
// non-negative integer arrives as unsigned, a negative one as signed, and an integer outside both
// 64-bit ranges, and any number written with a fraction or an exponent, as a double.
struct Member {
    enum class Kind { absent, notNumber, integer, unsignedInteger, floating };
    Kind kind = Kind::absent;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;
    double floating = 0.0;
};

// Any JSON number, integer or not, as a double. true and false are not numbers.
std::optional<double> numberValue(const Member& member) {
    switch (member.kind) {
    case Member::Kind::floating:
        return member.floating;
    case Member::Kind::unsignedInteger:
        return static_cast<double>(member.unsignedInteger);
    case Member::Kind::integer:
        return static_cast<double>(member.integer);
    case Member::Kind::absent:
    case Member::Kind::notNumber:
        break;
    }
    return std::nullopt;
}

// A JSON integer in the signed 64-bit range, or a number whose value is exactly such an integer.
std::optional<std::int64_t> integerValue(const Member& member) {
    switch (member.kind) {
    case Member::Kind::unsignedInteger:
        if (member.unsignedInteger > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(member.unsignedInteger);
    case Member::Kind::integer:
        return member.integer;
    case Member::Kind::floating:
        // [-2^63, 2^63) is exactly the range in which the conversion is defined; 2^63 itself, which
        // is also what 9223372036854775807.0 rounds to, is out. The comparisons fail for NaN.
        if (member.floating >= -0x1p63 && member.floating < 0x1p63 &&
            std::trunc(member.floating) == member.floating) {
            return static_cast<std::int64_t>(member.floating);
        }
        break;
    case Member::Kind::absent:
    case Member::Kind::notNumber:
        break;
    }
    return std::nullopt;
}

// The parser's events reduced to the three members of the top-level object; no document is built.
// A member given twice counts with its last value, as it would in a parsed document. Any top level
// other than an object stops the parse at its first event.
class RecordMembers {
  public:
    using NumberInteger = Json::number_integer_t;
    using NumberUnsigned = Json::number_unsigned_t;
    using NumberFloat = Json::number_float_t;

    Member uptime, time, pid;

    bool null() { return value({}); }
    bool boolean(bool) { return value({}); }
    bool number_integer(NumberInteger number) {
        Member member;
        member.kind = Member::Kind::integer;
        member.integer = number;
        return value(member);
    }
    bool number_unsigned(NumberUnsigned number) {
        Member member;
        member.kind = Member::Kind::unsignedInteger;
        member.unsignedInteger = number;
        return value(member);
    }
    bool number_float(NumberFloat number, const Json::string_t&) {
        Member member;
        member.kind = Member::Kind::floating;
        member.floating = number;
        return value(member);
    }
    bool string(Json::string_t&) { return value({}); }
    bool binary(Json::binary_t&) { return value({}); }
    bool start_object(std::size_t) {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        const bool keepGoing = value({});
        ++depth_;
        return keepGoing;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        const bool keepGoing = value({});
        ++depth_;
        return keepGoing;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool key(Json::string_t& name) {
        if (depth_ == 1) {
            pending_ = name == kiv::runtime::heartbeatMember::uptime ? &uptime
                       : name == kiv::runtime::heartbeatMember::time ? &time
                       : name == kiv::runtime::heartbeatMember::pid  ? &pid
                                                                     : nullptr;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  private:
    // A value (or the start of a container) at the current depth: at the top level it is not an object,
    // and after one of the three keys it is that member's value.
    bool value(Member member) {
        if (depth_ == 0) {
            return false;
        }
        if (depth_ == 1 && pending_ != nullptr) {
            if (member.kind == Member::Kind::absent) {
                member.kind = Member::Kind::notNumber;
            }
            *pending_ = member;
            pending_ = nullptr;
        }
        return true;
    }

    int depth_ = 0;
    Member* pending_ = nullptr;
};

// The three members of `record` when it is one JSON text whose top level is an object.
std::optional<RecordMembers> parseMembers(std::string_view record) {
    // The parser takes a NUL byte for the end of its input and would accept "{...}" followed by a NUL
    // and anything at all. A JSON text can hold no raw NUL (not even inside a string), so any NUL makes
    // the record malformed; a file cut short or padded with zeros after a crash is one of these.
    if (record.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    try {
        // Strict (nothing but whitespace after the text), no comments. The parser refuses ill-formed
        // UTF-8 and unpaired surrogate escapes in strings, numbers too large for a double, and
        // trailing content other than whitespace.
        RecordMembers members;
        if (!Json::sax_parse(record.begin(), record.end(), &members, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false)) {
            return std::nullopt;
        }
        return members;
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
    const std::optional<RecordMembers> members = parseMembers(record);
    if (!members) {
        reading.recordProblem = HeartbeatRecordProblem::notJSONObject;
        return reading;
    }
    // "uptime", when it is a number, decides alone; "time" is only its fallback. The uptime is read
    // now, after the parse, so the age is measured at the latest possible moment.
    if (const std::optional<double> uptime = numberValue(members->uptime)) {
        reading.age = platform::ProcessInfo::systemUptime() - *uptime;
        reading.stamp = HeartbeatStamp::uptime;
    } else if (const std::optional<double> time = numberValue(members->time)) {
        reading.age = now.timeIntervalSince1970 - *time;
        reading.stamp = HeartbeatStamp::time;
    }
    const bool pidPresent = members->pid.kind != Member::Kind::absent;
    reading.recordProcessIdentifier = integerValue(members->pid);
    if (!reading.age) {
        reading.recordProblem = HeartbeatRecordProblem::noNumericStamp;
    } else if (!pidPresent) {
        reading.recordProblem = HeartbeatRecordProblem::pidMissing;
    } else if (!reading.recordProcessIdentifier) {
        reading.recordProblem = HeartbeatRecordProblem::pidNotInteger;
    } else if (*reading.recordProcessIdentifier != instanceProcessIdentifier) {
        reading.recordProblem = HeartbeatRecordProblem::otherProcess;
    }
    return reading;
}

std::optional<double> heartbeatAgeFromRecord(std::string_view record, platform::Date now,
                                             std::int64_t instanceProcessIdentifier) {
    return heartbeatFromRecord(record, now, instanceProcessIdentifier).heartbeatAge();
}
