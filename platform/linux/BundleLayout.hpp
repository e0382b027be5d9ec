#pragma once
// The bundle layout B/Contents/MacOS/<file>, and the running program's own executable (private to
// platform/linux, and compiled into the runtime writer library, which finds its application's bundle
// the same way).
//
// Thread: any. bundleOfExecutable is lexical: nothing is read.

#include "platform/BundleLayout.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace platform::linux_detail {

// `B` when `executable` lies at B/Contents/MacOS/<file>; nothing otherwise. The inverse of
// platform::bundleExecutableURL.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

// False when `executable` can't lie at B/Contents/MacOS/<file> for any B: the quick test, without an
// allocation, that spares most processes of a scan the full one.
bool mayLieInBundle(std::string_view executable);

// platform::bundleInfoPlistURL(bundle) written into `buffer` as a NUL-terminated string, without an
// allocation; false (and nothing written) when it does not fit.
bool writeInfoPlistLocation(std::string_view bundle, std::span<char> buffer);

// The calling process's executable: /proc/self/exe, or without /proc the name the program was started
// by as the kernel recorded it at exec, resolved against the working directory of now (right when it
// is called early). Empty when neither gives an absolute path.
std::filesystem::path executableOfThisProcess();

} // namespace platform::linux_detail
