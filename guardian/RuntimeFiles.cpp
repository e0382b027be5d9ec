// Readers of the runtime directory's two files (the heartbeat record's rules are HeartbeatRecord.cpp's).
//
// Both files belong to the main application, which may leave anything under their names. The reads
// refuse what is not a regular file and never read more than a small bound (platform/FileManager.hpp),
// so neither a FIFO nor a runaway file can stall the tick or swell the guardian.

#include "guardian/RuntimeFiles.hpp"

#include "contract/MainApplication.hpp"
#include "guardian/HeartbeatRecord.hpp"
#include "platform/FileManager.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Only a failure that says something about the file switches supervision off; any other leaves the
// question open until the next read. "yes" is ASCII, so comparing bytes also settles the UTF-8
// question (content that is not valid UTF-8 can never equal it), and anything longer than the bytes
// kept is off without reading further.
RecoveryFlagReading flagReading(const std::filesystem::path& file) {
    static_assert(recoveryFlagShownBytes > contract::recoveryFlagOn.size());
    char bytes[recoveryFlagShownBytes];
    const platform::FileReadInto read = platform::readFileInto(file.c_str(), bytes);
    RecoveryFlagReading reading;
    if (read.error) {
        reading.state = read.error->problem == platform::FileReadProblem::unreadable
                            ? RecoveryFlag::unreadable
                            : RecoveryFlag::off;
        reading.readError = read.error;
        return reading;
    }
    reading.firstBytes.assign(bytes, read.length);
    reading.size = read.size;
    reading.state = reading.firstBytes == contract::recoveryFlagOn ? RecoveryFlag::on : RecoveryFlag::off;
    return reading;
}

} // namespace

RuntimeFileLocations::RuntimeFileLocations(const std::filesystem::path& directory)
    : recoveryFlag(directory / std::string(contract::recoveryFlagFileName)),
      heartbeat(directory / std::string(contract::heartbeatFileName)) {}

RecoveryFlag readRecoveryFlagFile(const std::filesystem::path& file) {
    return flagReading(file).state;
}

RecoveryFlagReading readRecoveryFlagState(const std::filesystem::path& directory) {
    return flagReading(directory / std::string(contract::recoveryFlagFileName));
}

HeartbeatReading readHeartbeatFile(const std::filesystem::path& file, platform::Date now,
                                   std::int64_t instanceProcessIdentifier) {
    const platform::FileRead read = platform::readFileBoundedWithReason(file, heartbeatRecordLimit);
    if (!read.error) {
        return heartbeatFromRecord(read.content, now, instanceProcessIdentifier);
    }
    // The read's own problem is the reason: a file that can't be read counts as no heartbeat.
    HeartbeatReading reading;
    reading.instanceProcessIdentifier = instanceProcessIdentifier;
    reading.readError = read.error;
    return reading;
}

HeartbeatReading readHeartbeat(const std::filesystem::path& directory, platform::Date now,
                               std::int64_t instanceProcessIdentifier) {
    return readHeartbeatFile(directory / std::string(contract::heartbeatFileName), now,
                             instanceProcessIdentifier);
}
