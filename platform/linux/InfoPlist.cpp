// Info.plist reading over libplist (mapped only while it parses, or for a burst: PlistLibrary.hpp),
// after the check of the list's shape (InfoPlistShape.hpp), and the per-bundle cache that keeps
// process-table scans cheap.

#include "platform/linux/InfoPlist.hpp"
#include "platform/BundleLayout.hpp"
#include "platform/FileManager.hpp"
#include "platform/linux/BundleLayout.hpp"
#include "platform/linux/PlistLibrary.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <malloc.h>
#include <time.h>

namespace platform::linux_detail {

namespace {

// The cache holds this many entries at least. Past it, a new entry first evicts the least recently
// used ones, one at a time, but only those that no look-up has wanted for evictableAfter: a listing
// confirms its known processes in the same order at every tick, and a plain least-recently-used
// cache smaller than that round would evict, at each look-up, the entry that the next one wants.
// So the cache holds every bundle in use, however many, and a machine that runs many short-lived
// bundles keeps only those of the last minute past the capacity.
constexpr std::size_t cacheCapacity = 256;
constexpr std::int64_t evictableAfter = 60'000'000'000; // nanoseconds

struct CacheEntry {
    std::string bundle; // the location, as looked up
    // A rewrite in place that keeps the size and sets the old modification time back (an editor, a
    // copy that preserves times, a clock with a coarse step) still moves the change time.
    FileStamp identity;
    InfoPlistReading reading;  // a refused file is remembered as such too, with its reason
    std::int64_t lastUsed = 0; // monotonic nanoseconds
};

struct Cache {
    std::mutex mutex;
    // Guarded by mutex. Most recently used first; `entries` finds an entry by its location (the key
    // views the entry's own string, which a list node never moves).
    std::list<CacheEntry> recency;
    std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> entries;
    // Loaded by the first parse of a burst and kept until the last burst ends.
    std::optional<PlistLibrary> library;
    int bursts = 0;
    InfoPlistStatistics statistics;
};

// Never destroyed: the workspace's worker thread, joined by a static destructor at exit, may still
// look a bundle up while other statics are being torn down.
Cache& cache() {
    static Cache* const instance = new Cache();
    return *instance;
}

std::int64_t monotonicNow() {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC_COARSE, &now); // cannot fail for a valid clock
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Unloads libplist and gives the heap that the parses freed back to the system. libplist builds a
// node per element or reference walked, five to nine times the list's size, and the keys copied out
// of the tree lie above it, so glibc cannot shrink its heap on its own: without the trim a guardian
// kept the peak of its largest parse for the rest of its run.
void endParsing(Cache& shared) {
    shared.library.reset();
    (void)::malloc_trim(0);
}

std::string stringValue(const PlistLibrary& plist, plist_t dictionary, const char* key) {
    plist_t node = plist.dictionaryItem(dictionary, key);
    if (node == nullptr || plist.nodeType(node) != PLIST_STRING) {
        return {};
    }
    // Not plist_get_string_val: it asserts that the string holds no NUL, and both forms can carry one
    // (a NUL byte or "&#0;" in XML, a zero byte or unit in a binary string), which would abort the
    // process. No identifier and no file name can hold a NUL, so such a value reads as empty.
    std::uint64_t length = 0;
    const char* value = plist.stringPointer(node, &length);
    if (value == nullptr) {
        return {};
    }
    std::string result(value, static_cast<std::size_t>(length));
    if (result.find('\0') != std::string::npos) {
        return {};
    }
    return result;
}

// The checks that need no library; a problem, or nothing when the bytes may go to libplist.
std::optional<InfoPlistProblem> refusalBeforeParsing(std::string_view bytes) {
    if (bytes.size() > infoPlistLimit) {
        return InfoPlistProblem::tooLarge;
    }
    if (bytes.empty()) {
        return InfoPlistProblem::malformed;
    }
    return propertyListRefusal(bytes);
}

InfoPlistReading parseWith(const PlistLibrary& plist, std::string_view bytes) {
    // Each form goes to its own reader, so that no other text form a later libplist may guess from the
    // first bytes ever reaches a parser unchecked.
    plist_t root = nullptr;
    if (isBinaryPropertyList(bytes)) {
        plist.fromBinary(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    } else {
        plist.fromXml(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    }
    if (root == nullptr) {
        return {std::nullopt, InfoPlistProblem::malformed};
    }
    std::unique_ptr<void, void (*)(plist_t)> owner(root, plist.free); // freed before plist unloads
    if (plist.nodeType(root) != PLIST_DICT) {
        return {std::nullopt, InfoPlistProblem::notDictionary};
    }
    return {BundleInfo{stringValue(plist, root, "CFBundleIdentifier"),
                       stringValue(plist, root, "CFBundleExecutable"),
                       stringValue(plist, root, "CFBundleDisplayName"),
                       stringValue(plist, root, "CFBundleName")},
            std::nullopt};
}

} // namespace

InfoPlistReading readInfoPlist(std::string_view bytes) {
    if (std::optional<InfoPlistProblem> problem = refusalBeforeParsing(bytes)) {
        return {std::nullopt, problem};
    }
    const PlistLibrary plist;
    if (!plist) {
        return {std::nullopt, InfoPlistProblem::parserUnavailable};
    }
    return parseWith(plist, bytes);
}

namespace {

// What a failed read of an Info.plist says, in the terms of the platform's one sorting of errors.
InfoPlistProblem problemFor(FileReadProblem problem) {
    switch (problem) {
    case FileReadProblem::missing:
        return InfoPlistProblem::missing;
    case FileReadProblem::notRegularFile:
        return InfoPlistProblem::notRegularFile;
    case FileReadProblem::tooLarge:
        return InfoPlistProblem::tooLarge;
    case FileReadProblem::permission:
    case FileReadProblem::unreadable:
        return InfoPlistProblem::unreadable;
    }
    return InfoPlistProblem::unreadable;
}

// Marks the entry as used now and moves it to the front. Called with the mutex held.
const CacheEntry& usedNow(Cache& shared, std::list<CacheEntry>::iterator entry) {
    entry->lastUsed = monotonicNow();
    shared.recency.splice(shared.recency.begin(), shared.recency, entry);
    return *entry;
}

// Adds an entry, first evicting the least recently used ones that may go. Called with the mutex held.
void remember(Cache& shared, const std::string& bundle, const FileStamp& identity,
              const InfoPlistReading& reading) {
    const std::int64_t now = monotonicNow();
    while (shared.recency.size() >= cacheCapacity && now - shared.recency.back().lastUsed > evictableAfter) {
        shared.entries.erase(shared.recency.back().bundle);
        shared.recency.pop_back();
    }
    shared.recency.push_front(CacheEntry{bundle, identity, reading, now});
    shared.entries.emplace(shared.recency.front().bundle, shared.recency.begin());
}

// Parses with the burst's library, loading it when this is the burst's first parse. Called with the
// mutex held.
InfoPlistReading parseBundleBytes(Cache& shared, std::string_view bytes) {
    if (std::optional<InfoPlistProblem> problem = refusalBeforeParsing(bytes)) {
        return {std::nullopt, problem};
    }
    if (!shared.library) {
        shared.library.emplace();
        ++shared.statistics.libraryLoads;
    }
    if (!*shared.library) {
        shared.library.reset(); // tried again at the next parse: the library may be installed meanwhile
        return {std::nullopt, InfoPlistProblem::parserUnavailable};
    }
    ++shared.statistics.parses;
    return parseWith(*shared.library, bytes);
}

} // namespace

namespace {

// The cached reading of `bundle`'s Info.plist, or a fresh one, handed to `use` (under the cache's lock
// when it is the cached one, so that nothing is copied out of the entry).
template <typename Use> auto withBundleInfoReading(const std::filesystem::path& bundle, Use use) {
    // The file's location on the stack while it fits: a listing confirms a known process at every
    // call, and this is its one file name.
    char location[PATH_MAX];
    std::filesystem::path spelled;
    const char* file = location;
    if (!writeInfoPlistLocation(bundle.native(), location)) {
        spelled = bundleInfoPlistURL(bundle);
        file = spelled.c_str();
    }
    Cache& shared = cache();
    // The common case, a file unchanged since it was parsed, costs one stat and opens nothing.
    if (std::optional<FileStamp> current = regularFileStamp(file)) {
        std::lock_guard lock(shared.mutex);
        auto found = shared.entries.find(bundle.native());
        if (found != shared.entries.end() && found->second->identity == *current) {
            return use(usedNow(shared, found->second).reading);
        }
    }
    FileRead read = readFileBoundedWithReason(file, infoPlistLimit);
    if (read.error) {
        return use(InfoPlistReading{std::nullopt, problemFor(read.error->problem)});
    }
    if (read.content.size() != read.stamp.size) {
        // Shorter or longer than fstat said: being rewritten, and left for the next look-up.
        return use(InfoPlistReading{std::nullopt, InfoPlistProblem::unreadable});
    }
    // The stamp is the one of the descriptor that was read, so the contents cached under it are the
    // contents of that very file, even if it is replaced meanwhile.
    const FileStamp& identity = read.stamp;

    std::lock_guard lock(shared.mutex);
    auto found = shared.entries.find(bundle.native());
    if (found != shared.entries.end() && found->second->identity == identity) {
        return use(usedNow(shared, found->second).reading);
    }
    InfoPlistReading reading = parseBundleBytes(shared, read.content);
    // Only the keys are kept. Freed by a swap: assigning an empty string would keep the capacity, and
    // with it the file's size of heap, past the trim below.
    std::string().swap(read.content);
    if (shared.bursts == 0 && shared.library) {
        endParsing(shared);
    }
    if (reading.problem == InfoPlistProblem::parserUnavailable) {
        return use(reading); // nothing is known about the file: not remembered
    }
    if (found != shared.entries.end()) {
        found->second->identity = identity;
        found->second->reading = reading;
        usedNow(shared, found->second);
    } else {
        remember(shared, bundle.native(), identity, reading);
    }
    return use(reading);
}

} // namespace

InfoPlistReading bundleInfoReading(const std::filesystem::path& bundle) {
    return withBundleInfoReading(bundle, [](const InfoPlistReading& reading) { return reading; });
}

bool bundleHasIdentifier(const std::filesystem::path& bundle, std::string_view bundleIdentifier) {
    return withBundleInfoReading(bundle, [bundleIdentifier](const InfoPlistReading& reading) {
        return reading.info && reading.info->identifier == bundleIdentifier;
    });
}

InfoPlistBurst::InfoPlistBurst() {
    Cache& shared = cache();
    std::lock_guard lock(shared.mutex);
    ++shared.bursts;
}

InfoPlistBurst::~InfoPlistBurst() {
    Cache& shared = cache();
    std::lock_guard lock(shared.mutex);
    if (--shared.bursts == 0 && shared.library) {
        endParsing(shared);
    }
}

InfoPlistStatistics infoPlistStatistics() {
    Cache& shared = cache();
    std::lock_guard lock(shared.mutex);
    return shared.statistics;
}

} // namespace platform::linux_detail
