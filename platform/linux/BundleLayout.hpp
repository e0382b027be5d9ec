#pragma once
// The bundle layout B/Contents/MacOS/<file> (private to platform/linux).
//
// Thread: any. Lexical: nothing is read.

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

} // namespace platform::linux_detail
