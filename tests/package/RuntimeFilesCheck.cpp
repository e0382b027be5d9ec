// What the guardian's own readers make of a runtime directory, for the package test:
//
//   kiv_runtime_files_check DIRECTORY on PID    exit 0 when the flag reads on and the heartbeat belongs
//                                               to PID and is fresh (at least 0 s, less than 60 s old)
//   kiv_runtime_files_check DIRECTORY off PID   exit 0 when the flag reads off and no heartbeat of PID
//                                               is there
//
// Otherwise exit 1 with what was seen on standard error (64 for a malformed command line).

#include "guardian/RuntimeFiles.hpp"
#include "guardian/SupervisionTimings.hpp"
#include "platform/Date.hpp"

#include <charconv>
#include <cstdint>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
    const std::string_view state = argc == 4 ? argv[2] : "";
    const std::string_view pidText = argc == 4 ? argv[3] : "";
    std::int64_t pid = 0;
    const auto [end, error] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    if ((state != "on" && state != "off") || error != std::errc{} || end != pidText.data() + pidText.size()) {
        std::cerr << "usage: kiv_runtime_files_check DIRECTORY on|off PID\n";
        return 64;
    }
    const RuntimeFileLocations files{std::filesystem::path(argv[1])};
    const bool flag = readRecoveryFlagFile(files.recoveryFlag) == RecoveryFlag::on;
    const std::optional<double> age =
        readHeartbeatFile(files.heartbeat, platform::Date::now(), pid).heartbeatAge();
    const bool expected =
        state == "on" ? flag && age && *age >= 0.0 && *age < supervision::heartbeatLimit : !flag && !age;
    if (!expected) {
        std::cerr << "expected supervision " << state << "; flag " << (flag ? "on" : "off")
                  << ", heartbeat of " << pid << ": ";
        if (age) {
            std::cerr << *age << " s old\n";
        } else {
            std::cerr << "none accepted\n";
        }
        return 1;
    }
    return 0;
}
