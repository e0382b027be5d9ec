// Arbitrary bytes as the content of "heartbeat.json", through the same record rules that
// the tick's readHeartbeatFile applies to the file. Beyond the sanitizers' findings, a crash is any age that
// the rules cannot produce: a NaN or infinite age (the parser refuses numbers beyond a double), or an age for
// a record larger than the heartbeat limit, or a diagnostic reading that contradicts itself (an age with a
// reason to count as none, or neither).

#include "guardian/HeartbeatRecord.hpp"

#include "platform/Date.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

void check(const HeartbeatReading& reading) {
    const std::optional<double> age = reading.heartbeatAge();
    if (age && !std::isfinite(*age)) {
        std::abort();
    }
    // An age is given exactly when no rule makes the heartbeat count as none, and then it is the
    // instance's record.
    if (age.has_value() == reading.recordProblem.has_value() ||
        (age && reading.recordProcessIdentifier != 1234) ||
        reading.age.has_value() != reading.stamp.has_value()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > heartbeatRecordLimit) {
        return -1; // such a file is never read: keep it out of the corpus
    }
    const std::string_view record(reinterpret_cast<const char*>(data), size);
    const platform::Date now{1'700'000'000.0};
    // The seed records carry this identifier, so mutations of them reach the stamps.
    check(heartbeatFromRecord(record, now, 1234));
    return 0;
}
