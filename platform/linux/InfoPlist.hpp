#pragma once
// A bundle's Info.plist, read with libplist (XML or binary), behind a process-wide cache (private to
// platform/linux).
//
// Thread: any. The cache is guarded by one mutex, held while a changed file is read and parsed (a
// bounded read of a regular file; libplist is also called under it, one parse at a time).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_detail {

// The keys the platform reads. A key that is missing or not a string reads as empty.
struct BundleInfo {
    std::string identifier;  // CFBundleIdentifier
    std::string executable;  // CFBundleExecutable
    std::string displayName; // CFBundleDisplayName
    std::string name;        // CFBundleName

    friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

// The largest Info.plist that is read; real ones hold a few kilobytes.
inline constexpr std::size_t infoPlistLimit = 1 << 20;

// Parses property-list bytes in either format. Nothing when they are no property list or the root
// is not a dictionary.
std::optional<BundleInfo> parseInfoPlist(std::string_view bytes);

// The keys of `bundle`/Contents/Info.plist. The parsed contents are cached per bundle location and
// reused while the file keeps its device, inode, size and modification time, so a process-table scan
// does not parse a property list per process. Nothing when the file is missing, not a regular file,
// larger than infoPlistLimit, or no property-list dictionary.
std::optional<BundleInfo> bundleInfo(const std::filesystem::path& bundle);

} // namespace platform::linux_detail
