// Readers of the runtime directory's two files (the heartbeat record's rules are HeartbeatRecord.cpp's).
//
// Both files belong to the main application, which may leave anything under their names. The reads
// go through platform::readFileInto, which refuses what is not a regular file and never reads more
// than a small bound, so neither a FIFO nor a runaway file can stall the tick or swell the guardian.

#include "guardian/RuntimeFiles.hpp"

#include "contract/MainApplication.hpp"
#include "guardian/HeartbeatRecord.hpp"
#include "platform/FileManager.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

// The bounded read of the heartbeat as readFileBoundedWithReason reports it: content longer than the
// limit is tooLarge.
void refuseOverLimit(platform::FileReadInto& read) {
    if (!read.error && read.length > heartbeatRecordLimit) {
        read.length = 0;
        read.error = platform::FileReadError{platform::FileReadProblem::tooLarge, 0};
    }
}

HeartbeatReading heartbeatFromRead(const platform::FileReadInto& read, std::string_view content,
                                   platform::Date now, std::int64_t instanceProcessIdentifier) {
    if (!read.error) {
        return heartbeatFromRecord(content, now, instanceProcessIdentifier);
    }
    // The read's own problem is the reason: a file that can't be read counts as no heartbeat.
    HeartbeatReading reading;
    reading.instanceProcessIdentifier = instanceProcessIdentifier;
    reading.readError = read.error;
    return reading;
}

// Only a failure that says something about the file switches supervision off; any other leaves the
// question open until the next read. "yes" is ASCII, so comparing bytes also settles the UTF-8
// question (content that is not valid UTF-8 can never equal it), and anything longer than the bytes
// kept is off without reading further.
RecoveryFlag flagFromRead(const platform::FileReadInto& read, std::string_view content) {
    if (read.error) {
        return read.error->problem == platform::FileReadProblem::unreadable ? RecoveryFlag::unreadable
                                                                            : RecoveryFlag::off;
    }
    return content == contract::recoveryFlagOn ? RecoveryFlag::on : RecoveryFlag::off;
}

} // namespace

RuntimeFileLocations::RuntimeFileLocations(const std::filesystem::path& directory)
    : recoveryFlag(directory / std::string(contract::recoveryFlagFileName)),
      heartbeat(directory / std::string(contract::heartbeatFileName)) {}

RecoveryFlagReading readRecoveryFlagState(const std::filesystem::path& directory) {
    static_assert(recoveryFlagShownBytes > contract::recoveryFlagOn.size());
    const std::filesystem::path file = directory / std::string(contract::recoveryFlagFileName);
    char bytes[recoveryFlagShownBytes];
    const platform::FileReadInto read = platform::readFileInto(file.c_str(), bytes, std::nullopt);
    RecoveryFlagReading reading;
    reading.state = flagFromRead(read, std::string_view(bytes, read.length));
    if (read.error) {
        reading.readError = read.error;
        return reading;
    }
    reading.firstBytes.assign(bytes, read.length);
    reading.size = read.size;
    return reading;
}

RecoveryFlag readRecoveryFlagFile(const std::filesystem::path& file) {
    char bytes[recoveryFlagShownBytes];
    const platform::FileReadInto read = platform::readFileInto(file.c_str(), bytes, std::nullopt);
    return flagFromRead(read, std::string_view(bytes, read.length));
}

bool readRecoveryFlag(const std::filesystem::path& directory) {
    return readRecoveryFlagFile(directory / std::string(contract::recoveryFlagFileName)) == RecoveryFlag::on;
}

HeartbeatReading readHeartbeatFile(const std::filesystem::path& file, platform::Date now,
                                   std::int64_t instanceProcessIdentifier) {
    // One byte past the limit tells a record of exactly the limit from a longer one. On the stack: the
    // read fills only the record's own bytes, and the tick allocates nothing for it.
    char bytes[heartbeatRecordLimit + 1];
    platform::FileReadInto read = platform::readFileInto(file.c_str(), bytes, heartbeatRecordLimit);
    refuseOverLimit(read);
    return heartbeatFromRead(read, std::string_view(bytes, read.length), now, instanceProcessIdentifier);
}

HeartbeatReading readHeartbeat(const std::filesystem::path& directory, platform::Date now,
                               std::int64_t instanceProcessIdentifier) {
    return readHeartbeatFile(directory / std::string(contract::heartbeatFileName), now,
                             instanceProcessIdentifier);
}

std::optional<double> readHeartbeatAge(const std::filesystem::path& directory, platform::Date now,
                                       std::int64_t instanceProcessIdentifier) {
    return readHeartbeat(directory, now, instanceProcessIdentifier).heartbeatAge();
}
