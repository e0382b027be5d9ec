// The look-up of one process by its identifier: the checks a listing makes of a process it scans
// (RunningApplication.cpp), made for that process alone and without taking a pidfd.

#include "platform/RunningApplication.hpp"
#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/KnownBundles.hpp"
#include "platform/linux/ProcFs.hpp"

#include <climits>

#include <unistd.h>

namespace platform {

std::optional<std::filesystem::path>
RunningApplication::bundleURLOfProcess(std::int32_t processIdentifier, std::string_view bundleIdentifier) {
    if (processIdentifier <= 0 || bundleIdentifier.empty()) {
        return std::nullopt;
    }
    const auto pid = static_cast<pid_t>(processIdentifier);
    char buffer[PATH_MAX];
    int error = 0;
    // The exe link reads empty, which lies in no bundle, for a process that is gone, ended (a zombie has
    // no executable), a kernel thread or not ours to read.
    std::optional<std::filesystem::path> bundle =
        linux_detail::bundleOfRunningExecutable(linux_detail::executableLinkOfProcess(pid, buffer, error));
    if (!bundle) {
        return std::nullopt;
    }
    const std::optional<linux_detail::ProcessStatus> status = linux_detail::processStatus(pid);
    if (!status || status->realUser != ::getuid()) {
        return std::nullopt;
    }
    return linux_detail::bundleHasIdentifier(*bundle, bundleIdentifier) ? bundle : std::nullopt;
}

} // namespace platform
