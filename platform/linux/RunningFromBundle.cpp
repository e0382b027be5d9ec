// A launch's "already running from here?": the known processes from the bundle, then, when the exec
// watch asks for it, a scan of /proc.

#include "platform/linux/RunningFromBundle.hpp"
#include "platform/Bundle.hpp"
#include "platform/linux/ExecWatch.hpp"
#include "platform/linux/KnownApplications.hpp"
#include "platform/linux/ProcFs.hpp"
#include "platform/linux/ProcessHandle.hpp"

#include <unistd.h>

namespace platform::linux_detail {

std::optional<RunningApplication> runningProcessFromBundle(const std::filesystem::path& bundle) {
    for (const auto& [identifier, process] : knownProcessesFromBundle(bundle.native())) {
        if (stillRuns(process)) {
            return process;
        }
        forgetProcess(identifier, process);
        if (mayHaveLeftAProcessAt(process, bundle.native())) {
            forgetNoExecs(); // a child that runs on without an exec
        }
    }
    const ExecWatchLook look = lookForExecs(bundle);
    if (!look.scanNeeded) {
        return std::nullopt;
    }
    const uid_t user = ::getuid();
    bool foundAny = false;
    for (pid_t pid : processIdentifiers()) {
        bool unexamined = false;
        std::optional<RunningApplication> found = examine(
            pid, user,
            [&](const std::filesystem::path& candidate) {
                const bool fromBundle = isAtStandardizedLocation(candidate, bundle.native());
                foundAny = foundAny || fromBundle;
                return fromBundle;
            },
            unexamined);
        foundAny = foundAny || unexamined;
        if (found) {
            scanEnded(look, true);
            return found;
        }
    }
    scanEnded(look, foundAny);
    return std::nullopt;
}

} // namespace platform::linux_detail
