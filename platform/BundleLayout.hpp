#pragma once
// The bundle layout: a bundle B holds its Info.plist at B/Contents/Info.plist and its executables in
// B/Contents/MacOS. The paths inside one bundle are built here, from the facts of cmake/facts.sh; the
// paths from one bundle into another are contract/MainApplication.hpp's, and the way back from an
// executable to its bundle is the platform's (platform/linux/BundleLayout.hpp for Linux).
//
// Thread: any. Lexical: nothing is read.

#include "facts/Facts.hpp"

#include <filesystem>
#include <string_view>

namespace platform::bundle_layout {

// The folder of a bundle that holds the rest, its executables' folder in it, and its Info.plist in it
// (cmake/facts.sh, which the install and the scripts read too).
inline constexpr std::string_view contents = facts::bundleContents;
inline constexpr std::string_view executables = facts::bundleExecutables;
inline constexpr std::string_view infoPlist = facts::bundleInfoPlist;

} // namespace platform::bundle_layout

namespace platform {

// B/Contents/MacOS for bundle `bundle` = B: the folder of its executables.
inline std::filesystem::path bundleExecutablesURL(const std::filesystem::path& bundle) {
    return bundle / bundle_layout::contents / bundle_layout::executables;
}

// B/Contents/MacOS/<executableName> for bundle `bundle` = B.
inline std::filesystem::path bundleExecutableURL(const std::filesystem::path& bundle,
                                                 std::string_view executableName) {
    return bundleExecutablesURL(bundle) / executableName;
}

// B/Contents/Info.plist for bundle `bundle` = B.
inline std::filesystem::path bundleInfoPlistURL(const std::filesystem::path& bundle) {
    return bundle / bundle_layout::contents / bundle_layout::infoPlist;
}

} // namespace platform
