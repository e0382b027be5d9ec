#pragma once
// A bundle's Info.plist, read with libplist (XML or binary), behind a process-wide cache (private to
// platform/linux).
//
// Thread: any. The cache is guarded by one mutex, held while a changed file is read and parsed (a
// bounded read of a regular file; libplist is also called under it, one parse at a time).

#include "platform/Bundle.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::linux_detail {

using platform::InfoPlistProblem;

// The keys the platform reads. A key that is missing or not a string reads as empty.
struct BundleInfo {
    std::string identifier;  // CFBundleIdentifier
    std::string executable;  // CFBundleExecutable
    std::string displayName; // CFBundleDisplayName
    std::string name;        // CFBundleName

    friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

// The largest Info.plist that is read. Most hold a few kilobytes; large applications ship some hundreds
// of kilobytes (thousands of document and type declarations, localized strings).
inline constexpr std::size_t infoPlistLimit = 4 * 1024 * 1024;

// The shape of a property list that is handed to libplist, whose parsers recurse once per level and
// build one node per element (XML) or per reference walked (binary, where a shared string is copied
// once per reference to it). Real Info.plists are a few levels deep and hold some thousands of
// objects; the limits leave a wide margin while keeping a parse's stack, nodes and copying bounded.
inline constexpr std::size_t propertyListDepthLimit = 64;             // objects on the path from the root
inline constexpr std::size_t propertyListObjectLimit = 256 * 1024;    // binary objects, or XML elements
inline constexpr std::size_t propertyListReferenceLimit = 512 * 1024; // binary references walked
// Bytes of binary objects that a parse decodes, counting a shared string or number once per reference
// to it.
inline constexpr std::size_t propertyListWorkLimit = 16 * 1024 * 1024;

// Whether the checks below accept `bytes`; otherwise why not (a value of InfoPlistProblem): tooLarge,
// tooDeep, tooManyObjects, tooMuchWork or malformed.
//
// Accepted: a binary list ("bplist00") whose trailer, offset table and object table are consistent,
// with at most propertyListObjectLimit objects, at most propertyListDepthLimit deep, no array or
// dictionary reached twice (neither a cycle nor a shared container, which the parser would copy once
// per path to it), at most propertyListReferenceLimit references walked and at most
// propertyListWorkLimit bytes of objects decoded; or an XML list of at most propertyListObjectLimit
// elements nested at most propertyListDepthLimit deep inside its <plist> element, whose document type
// declaration has no internal subset beyond an empty one, and with no markup inside processing
// instructions, CDATA sections or attribute values. Anything else (other text forms included) is
// malformed. Reads the bytes once, with no recursion; the binary walk allocates one bit per object.
std::optional<InfoPlistProblem> propertyListRefusal(std::string_view bytes);
inline bool propertyListWithinLimits(std::string_view bytes) {
    return !propertyListRefusal(bytes);
}

// What reading an Info.plist gave: its keys, or why there are none. Exactly one of the two is set.
struct InfoPlistReading {
    std::optional<BundleInfo> info;
    std::optional<InfoPlistProblem> problem;

    friend bool operator==(const InfoPlistReading&, const InfoPlistReading&) = default;
};

// Parses property-list bytes in either format. A problem when they are empty or larger than
// infoPlistLimit (tooLarge), refused by propertyListRefusal, no property list to libplist (malformed),
// or when the root is not a dictionary (notDictionary).
InfoPlistReading readInfoPlist(std::string_view bytes);
inline std::optional<BundleInfo> parseInfoPlist(std::string_view bytes) {
    return readInfoPlist(bytes).info;
}

// The keys of `bundle`/Contents/Info.plist, or why there are none. The reading is cached per bundle
// location (the keys or the problem, never the file) and reused while the file keeps its device,
// inode, size and modification time, so a process-table scan does not parse a property list per
// process. A file that is missing (missing), not a regular file (notRegularFile), larger than
// infoPlistLimit (tooLarge) or can't be read (unreadable) is not cached: the next look-up tries again.
InfoPlistReading bundleInfoReading(const std::filesystem::path& bundle);
inline std::optional<BundleInfo> bundleInfo(const std::filesystem::path& bundle) {
    return bundleInfoReading(bundle).info;
}

} // namespace platform::linux_detail
