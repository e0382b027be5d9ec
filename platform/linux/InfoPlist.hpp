#pragma once
// A bundle's Info.plist, read with libplist (XML or binary), behind a process-wide cache (private to
// platform/linux); the tests' seams are in InfoPlistForTesting.hpp.
//
// Thread: any. The cache and libplist's lifetime are guarded by one mutex, held while a changed file
// is parsed (libplist is called under it, one parse at a time); the file is read before, with the
// platform's one bounded read (platform/FileManager.hpp), whose sorting of errors gives the problems
// below.

#include "platform/Bundle.hpp"
#include "platform/linux/InfoPlistShape.hpp"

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

// The largest Info.plist that is read. Most hold a few kilobytes; large applications ship some hundreds
// of kilobytes (thousands of document and type declarations, localized strings).
inline constexpr std::size_t infoPlistLimit = 4 * 1024 * 1024;

// What reading an Info.plist gave: its keys, or why there are none. Exactly one of the two is set.
struct InfoPlistReading {
    std::optional<BundleInfo> info;
    std::optional<InfoPlistProblem> problem;

    friend bool operator==(const InfoPlistReading&, const InfoPlistReading&) = default;
};

// Parses property-list bytes in either format. A problem when they are empty or larger than
// infoPlistLimit (tooLarge), refused by propertyListRefusal, no property list to libplist (malformed),
// when the root is not a dictionary (notDictionary), or when libplist can't be loaded
// (parserUnavailable).
InfoPlistReading readInfoPlist(std::string_view bytes);
inline std::optional<BundleInfo> parseInfoPlist(std::string_view bytes) {
    return readInfoPlist(bytes).info;
}

class PlistLibrary;
// readInfoPlist's two steps, for the cache (InfoPlistCache.cpp), which parses with the library a burst
// keeps: the checks that need no library (a problem, or nothing when the bytes may go to libplist),
// then the parse of bytes that passed them with `plist` (parserUnavailable when it is not loaded).
std::optional<InfoPlistProblem> refusalBeforeParsing(std::string_view bytes);
InfoPlistReading readCheckedInfoPlist(const PlistLibrary& plist, std::string_view bytes);

// The keys of `bundle`/Contents/Info.plist, or why there are none. The reading is cached per bundle
// location (the keys or the problem, never the file) and reused while the file keeps its device,
// inode, size, modification time and change time, so a process-table scan does not parse a property
// list per process. A file that is missing (missing), not a regular file (notRegularFile), larger than
// infoPlistLimit (tooLarge) or can't be read (unreadable), and a file left unparsed because libplist
// can't be loaded (parserUnavailable), are not cached: the next look-up tries again.
InfoPlistReading bundleInfoReading(const std::filesystem::path& bundle);
inline std::optional<BundleInfo> bundleInfo(const std::filesystem::path& bundle) {
    return bundleInfoReading(bundle).info;
}
// Whether `bundle`'s Info.plist names `bundleIdentifier`: bundleInfo's answer (a listing asks it of
// every process it confirms).
bool bundleHasIdentifier(const std::filesystem::path& bundle, std::string_view bundleIdentifier);

// While one lives (on any thread), libplist stays loaded between the parses that bundleInfoReading
// makes, once one has loaded it: a listing that meets many new or changed bundles loads it once, not
// once per list. When the last one ends, the library is unloaded and the heap that the parses freed is
// given back to the system; a parse outside any burst does both at once. Costs one lock when no parse
// happens. Not copyable; the listing holds one for its walk.
class InfoPlistBurst {
  public:
    InfoPlistBurst();
    ~InfoPlistBurst();
    InfoPlistBurst(const InfoPlistBurst&) = delete;
    InfoPlistBurst& operator=(const InfoPlistBurst&) = delete;
};

} // namespace platform::linux_detail
