// The per-bundle cache of Info.plist readings that keeps process-table scans cheap: see
// bundleInfoReading in InfoPlist.hpp.

#include "platform/BundleLayout.hpp"
#include "platform/FileManager.hpp"
#include "platform/linux/BundleLayout.hpp"
#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/InfoPlistForTesting.hpp"
#include "platform/linux/InfoPlistReading.hpp"

#include <climits>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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
    std::int64_t clockAdvancedForTesting = 0; // nanoseconds
};

// Never destroyed: the workspace's worker thread, joined by a static destructor at exit, may still
// look a bundle up while other statics are being torn down.
Cache& cache() {
    static Cache* const instance = new Cache();
    return *instance;
}

// Called with the mutex held.
std::int64_t monotonicNow(const Cache& shared) {
    timespec now{};
    (void)::clock_gettime(CLOCK_MONOTONIC_COARSE, &now); // cannot fail for a valid clock
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec +
           shared.clockAdvancedForTesting;
}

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
    entry->lastUsed = monotonicNow(shared);
    shared.recency.splice(shared.recency.begin(), shared.recency, entry);
    return *entry;
}

// Adds an entry, first evicting the least recently used ones that may go. Called with the mutex held.
void remember(Cache& shared, const std::string& bundle, const FileStamp& identity,
              const InfoPlistReading& reading) {
    const std::int64_t now = monotonicNow(shared);
    while (shared.recency.size() >= cacheCapacity && now - shared.recency.back().lastUsed > evictableAfter) {
        shared.entries.erase(shared.recency.back().bundle);
        shared.recency.pop_back();
    }
    shared.recency.push_front(CacheEntry{bundle, identity, reading, now});
    shared.entries.emplace(shared.recency.front().bundle, shared.recency.begin());
}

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
    InfoPlistReading reading = readReleasingBytes(read.content);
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

void advanceInfoPlistClockForTesting(std::int64_t nanoseconds) {
    Cache& shared = cache();
    std::lock_guard lock(shared.mutex);
    shared.clockAdvancedForTesting += nanoseconds;
}

} // namespace platform::linux_detail
