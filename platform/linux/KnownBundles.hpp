#pragma once
// The bundles the Linux layer knows, the way a desktop launch service does (private to platform/linux):
// the bundles the workspace has opened or been asked about, with the resolved location of their
// executables, so that a process whose /proc/<pid>/exe names the target of a symbolically linked
// bundle executable is still mapped back to its bundle.
//
// Thread: any; one process-wide table behind its own mutex.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_detail {

// Remembers `bundle` (an absolute, resolved location) and the resolved location of its executable,
// `Contents/MacOS/<CFBundleExecutable>`, when that is a symbolic link leading elsewhere. A bundle
// whose executable lies inside it needs no entry: /proc shows the process inside the bundle anyway.
void rememberBundle(const std::filesystem::path& bundle, const std::string& executableName);

// The bundle a process running `executable` belongs to: the bundle whose executable resolves there
// (a remembered one), else the one the layout B/Contents/MacOS/<file> names.
std::optional<std::filesystem::path> bundleOfRunningExecutable(std::string_view executable);

} // namespace platform::linux_detail
