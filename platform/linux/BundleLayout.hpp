#pragma once
// The bundle layout B/Contents/MacOS/<file>, and the running program's own executable (private to
// platform/linux, and compiled into the runtime writer library, which finds its application's bundle
// the same way).
//
// Thread: any. bundleOfExecutable is lexical: nothing is read.

#include <filesystem>
#include <optional>

namespace platform::linux_detail {

// `B` when `executable` lies at B/Contents/MacOS/<file>; nothing otherwise.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

// The calling process's executable: /proc/self/exe, or without /proc the name the program was started
// by as the kernel recorded it at exec, resolved against the working directory of now (right when it
// is called early). Empty when neither gives an absolute path.
std::filesystem::path executableOfThisProcess();

} // namespace platform::linux_detail
