#pragma once
// When a running process started, and whether it was started with "--background", as the guardian
// opens Kiv (and so as it opens Kiv at login): what tells a user that Kiv was relaunched a minute ago.
// The parsers are pure; readProcessStart (LinuxProcessStart.cpp, linked into the tool alone) reads
// /proc, and the findings take it as a function, so the tests on the fake platform read nothing.
//
// Thread: any. readProcessStart reads two small /proc files and never blocks; the process may end or
// its identifier be reused meanwhile, which a diagnostic accepts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

struct ProcessStart {
    // The wall-clock instant the process started, in seconds since 1970; absent when unknown.
    std::optional<double> startedAt;
    // Whether an argument after the program's name is "--background"; absent when unknown.
    std::optional<bool> background;
};

// Reads the start of the process with the given identifier.
using ProcessStartReader = std::function<ProcessStart(std::int32_t processIdentifier)>;

// The start time field of a /proc/<pid>/stat line, in clock ticks since boot: the 22nd field, counted
// after the command name's closing parenthesis (the name itself may hold spaces and parentheses).
std::optional<std::uint64_t> startTicksFromStat(std::string_view stat);

// The arguments of a /proc/<pid>/cmdline: NUL-terminated strings, the program's name first.
std::vector<std::string> argumentsFromCommandLine(std::string_view commandLine);

// Whether any argument after the program's name is "--background".
bool startedInBackground(const std::vector<std::string>& arguments);

// /proc/<pid>/stat and /proc/<pid>/cmdline of the process, with the boot clock turned into wall-clock
// time.
ProcessStart readProcessStart(std::int32_t processIdentifier);

} // namespace doctor
