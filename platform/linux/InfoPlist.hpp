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

// The largest Info.plist that is read; real ones hold a few kilobytes, the largest some tens.
inline constexpr std::size_t infoPlistLimit = 64 * 1024;

// The shape of a property list that is handed to libplist, whose parser recurses once per level and
// copies an object once per reference to it. Real Info.plists are a few levels deep and hold some
// hundreds of objects.
inline constexpr std::size_t propertyListDepthLimit = 32;    // objects on the path from the root
inline constexpr std::size_t propertyListObjectLimit = 4096; // objects, or XML elements
// Bytes of binary objects that a parse decodes, counting a shared string or number once per
// reference to it.
inline constexpr std::size_t propertyListWorkLimit = 256 * 1024;

// Whether `bytes` is a property list that libplist may be given: a binary list ("bplist00") whose
// trailer, offset table and object table are consistent, at most propertyListDepthLimit deep, with at
// most propertyListObjectLimit objects (a shared object counted once per reference), no array or
// dictionary reached twice (neither a cycle nor a shared container, which the parser would copy once
// per path to it) and no more than propertyListWorkLimit bytes of objects decoded; or an XML list of
// at most propertyListObjectLimit elements nested at most propertyListDepthLimit deep inside its
// <plist> element, holding no internal DTD subset and no markup inside comments, processing
// instructions, CDATA sections or attribute values. Anything else (other text forms included) is
// refused. Reads the bytes once, with no recursion and no allocation.
bool propertyListWithinLimits(std::string_view bytes);

// Parses property-list bytes in either format. Nothing when they are larger than infoPlistLimit, not
// within propertyListWithinLimits, no property list, or when the root is not a dictionary.
std::optional<BundleInfo> parseInfoPlist(std::string_view bytes);

// The keys of `bundle`/Contents/Info.plist. The parsed contents are cached per bundle location and
// reused while the file keeps its device, inode, size and modification time, so a process-table scan
// does not parse a property list per process. Nothing when the file is missing, not a regular file,
// larger than infoPlistLimit, or no property-list dictionary.
std::optional<BundleInfo> bundleInfo(const std::filesystem::path& bundle);

} // namespace platform::linux_detail
