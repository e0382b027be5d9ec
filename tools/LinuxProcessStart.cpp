// A process's start read from /proc: linked into kiv-doctor alone, so that the findings' tests on the
// fake platform read nothing of the machine's processes.

#include "tools/ProcessStart.hpp"

#include "platform/FileManager.hpp"

#include <string>

#include <time.h>
#include <unistd.h>

namespace doctor {

namespace {

// /proc/<pid>/stat is one line of a few hundred bytes; a command line may be long, but only whether
// it holds "--background" is asked.
constexpr std::size_t statLimit = 4096;
constexpr std::size_t commandLineLimit = 256 * 1024;

std::optional<double> clockSeconds(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        return std::nullopt;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

ProcessStart readProcessStart(std::int32_t processIdentifier) {
    ProcessStart start;
    const std::string directory = "/proc/" + std::to_string(processIdentifier);
    const platform::FileRead stat = platform::readFileBoundedWithReason(directory + "/stat", statLimit);
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (!stat.error && ticksPerSecond > 0) {
        // The start time counts on the boot clock (which goes on while the machine sleeps): its
        // distance from now on that clock, taken back from the wall clock now.
        const std::optional<std::uint64_t> ticks = startTicksFromStat(stat.content);
        const std::optional<double> boot = clockSeconds(CLOCK_BOOTTIME);
        const std::optional<double> wall = clockSeconds(CLOCK_REALTIME);
        if (ticks && boot && wall) {
            start.startedAt =
                *wall - (*boot - static_cast<double>(*ticks) / static_cast<double>(ticksPerSecond));
        }
    }
    const platform::FileRead commandLine =
        platform::readFileBoundedWithReason(directory + "/cmdline", commandLineLimit);
    // A zombie's or a kernel thread's command line is empty: nothing to tell.
    if (!commandLine.error && !commandLine.content.empty()) {
        start.background = startedInBackground(argumentsFromCommandLine(commandLine.content));
    }
    return start;
}

} // namespace doctor
