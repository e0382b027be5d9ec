#pragma once
// The bundle layout B/Contents/MacOS/<file> (private to platform/linux).
//
// Thread: any. Lexical: nothing is read.

#include <filesystem>
#include <optional>

namespace platform::linux_detail {

// `B` when `executable` lies at B/Contents/MacOS/<file>; nothing otherwise.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

} // namespace platform::linux_detail
