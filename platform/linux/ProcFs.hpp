#pragma once
// Where a process's executable lies and which bundle that makes it part of (private to
// platform/linux).
//
// Thread: any. Each call reads one /proc link; none blocks.

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace platform::linux_detail {

// The target of the symbolic link at `path`, whatever its length; nothing when it can't be read.
std::optional<std::string> readSymbolicLink(const char* path);

// The resolved location of the executable of process `pid` (/proc/<pid>/exe). An executable that was
// replaced or removed on disk still counts at its path: the kernel's " (deleted)" suffix is dropped.
// Nothing for a process that has vanished, is a zombie (it has no executable any more) or belongs to
// another user.
std::optional<std::filesystem::path> executableOfProcess(pid_t pid);

// The same for the calling process (/proc/self/exe).
std::optional<std::filesystem::path> executableOfSelf();

// `B` when `executable` lies at B/Contents/MacOS/<file>; nothing otherwise. Lexical: nothing is read.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

} // namespace platform::linux_detail
