#pragma once
// What the Linux layer remembers about applications, the way a desktop launch service does (private to
// platform/linux).
//
// Two process-wide tables, each guarded by its own mutex and safe from any thread:
//  - known bundles: the bundles the workspace has opened or been asked about, with the resolved
//    location of their executables, so that a process whose /proc/<pid>/exe names the target of a
//    symbolically linked bundle executable is still mapped back to its bundle;
//  - known processes: per bundle identifier, the processes that a listing found or the workspace
//    launched, in the order they became known, each with the pidfd it was listed or launched with.
//    A listing confirms them before it scans /proc (RunningApplication.cpp) and forgets the ones that
//    no longer hold.

#include "platform/RunningApplication.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform::linux_detail {

// Remembers `bundle` (an absolute, resolved location) and the resolved location of its executable,
// `Contents/MacOS/<CFBundleExecutable>`, when that is a symbolic link leading elsewhere. A bundle
// whose executable lies inside it needs no entry: /proc shows the process inside the bundle anyway.
void rememberBundle(const std::filesystem::path& bundle, const std::string& executableName);

// The bundle whose executable resolves to `executable`, if a remembered bundle's does. No allocation
// when nothing is remembered or nothing matches.
std::optional<std::filesystem::path> knownBundleOfExecutable(std::string_view executable);

struct KnownProcess {
    pid_t processIdentifier = 0;
    std::filesystem::path bundle;
    // Holds the pidfd (always valid for a known process) and the executable the process was seen to
    // run.
    std::shared_ptr<RunningApplication::Handle> handle;
};

// Appends `process` to the known processes of `bundleIdentifier` unless one with its pidfd's process
// identifier is known already.
void rememberProcess(const std::string& bundleIdentifier, KnownProcess process);

// A copy of the known processes of `bundleIdentifier`, in the order they became known.
std::vector<std::shared_ptr<const KnownProcess>> knownProcesses(std::string_view bundleIdentifier);

// Drops `process` from the known processes of `bundleIdentifier` (it ended, exec'd into another
// program, or its bundle no longer names that identifier).
void forgetProcess(std::string_view bundleIdentifier, const std::shared_ptr<const KnownProcess>& process);

// A process of the calling user running from `bundle` (an absolute, resolved and standardized
// location), whatever the identifier its Info.plist names or whether it names one: a known process
// from there first, otherwise the first found by a scan of /proc, in ascending process identifier.
// This is what a launch asks before it starts a bundle; a process found by the scan is not
// remembered (the caller does that, under the identifier it read).
std::optional<KnownProcess> runningProcessFromBundle(const std::filesystem::path& bundle);

} // namespace platform::linux_detail
