// The look-up of one process by its identifier: the checks a listing makes of a process it scans
// (RunningApplication.cpp), made for that process alone and without taking a pidfd. The user is the
// owner of /proc/<pid> (the process's effective user; a stat, where the listing reads the real user
// from the status file at several times the cost): the two differ only for a set-user-ID program,
// which no bundle executable is.

#include "platform/RunningApplication.hpp"
#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/ProcFs.hpp"
#include "platform/linux/KnownBundles.hpp"

#include <climits>
#include <cstdio>

#include <sys/stat.h>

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
    const std::string_view executable = linux_detail::executableLinkOfProcess(pid, buffer, error);
    if (executable.empty()) {
        return std::nullopt; // gone, ended (a zombie has no executable), a kernel thread, not ours to read
    }
    std::optional<std::filesystem::path> bundle = linux_detail::bundleOfRunningExecutable(executable);
    if (!bundle) {
        return std::nullopt;
    }
    char directory[32];
    (void)std::snprintf(directory, sizeof directory, "/proc/%d", static_cast<int>(pid));
    struct stat status {};
    if (::stat(directory, &status) != 0 || status.st_uid != ::getuid()) {
        return std::nullopt;
    }
    const std::optional<linux_detail::BundleInfo> info = linux_detail::bundleInfo(*bundle);
    if (!info || info->identifier != bundleIdentifier) {
        return std::nullopt;
    }
    return bundle;
}

} // namespace platform
