// The per-bundle cache of Info.plist readings and how long libplist stays loaded: one state under one
// mutex, since a parse for the cache runs with the library that a burst keeps (InfoPlist.hpp).

#include "platform/BundleLayout.hpp"
#include "platform/FileManager.hpp"
#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/InfoPlistForTesting.hpp"
#include "platform/linux/PlistLibrary.hpp"

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <malloc.h>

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

struct State {
    std::mutex mutex;
    // The rest is guarded by mutex. Most recently used first; `entries` finds an entry by its location
    // (the key views the entry's own string, which a list node never moves).
    std::list<CacheEntry> recency;
    std::unordered_map<std::string_view, std::list<CacheEntry>::iterator> entries;
    // Loaded by the first parse of a burst and kept until the last burst ends.
    std::optional<PlistLibrary> library;
    int bursts = 0;
    InfoPlistStatistics statistics;
    bool refusedForTesting = false;
    std::int64_t clockAdvancedForTesting = 0; // nanoseconds
};

// Never destroyed: the workspace's worker thread, joined by a static destructor at exit, may still
// look a bundle up while other statics are being torn down.
State& state() {
    static State* const instance = new State();
    return *instance;
}

// ---- libplist's lifetime (InfoPlistBurst in InfoPlist.hpp), under the mutex -------------------------

// Unloads libplist and gives the heap that the parses freed back to the system. libplist builds a
// node per element or reference walked, and the keys copied out of the tree lie above it, so glibc
// cannot shrink its heap on its own: without the trim a guardian kept the peak of its largest parse
// for the rest of its run.
void endParsing(State& shared) {
    if (shared.library) {
        shared.library.reset();
        (void)::malloc_trim(0);
    }
}

// Parses with the burst's library, loading it when this is the burst's first parse.
InfoPlistReading parseWithBurstLibrary(State& shared, std::string_view bytes) {
    if (std::optional<InfoPlistProblem> problem = refusalBeforeParsing(bytes)) {
        return {std::nullopt, problem};
    }
    if (!shared.library) {
        shared.library.emplace();
        ++shared.statistics.libraryLoads;
    }
    if (!*shared.library || shared.refusedForTesting) {
        shared.library.reset(); // tried again at the next parse: the library may be installed meanwhile
        return {std::nullopt, InfoPlistProblem::parserUnavailable};
    }
    ++shared.statistics.parses;
    return readCheckedInfoPlist(*shared.library, bytes);
}

// ---- The cache of readings per bundle (bundleInfoReading in InfoPlist.hpp), under the mutex ---------

std::int64_t monotonicNow(const State& shared) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + shared.clockAdvancedForTesting;
}

// The reading cached for `bundle` under `identity`, marked as used now and moved to the front; nothing
// when there is none.
std::optional<InfoPlistReading> cachedReading(State& shared, const std::string& bundle,
                                              const FileStamp& identity) {
    auto found = shared.entries.find(bundle);
    if (found == shared.entries.end() || found->second->identity != identity) {
        return std::nullopt;
    }
    found->second->lastUsed = monotonicNow(shared);
    shared.recency.splice(shared.recency.begin(), shared.recency, found->second);
    return found->second->reading;
}

// Replaces the entry of `bundle`, or adds one after evicting the least recently used ones that may go.
void remember(State& shared, const std::string& bundle, const FileStamp& identity,
              const InfoPlistReading& reading) {
    const std::int64_t now = monotonicNow(shared);
    if (auto found = shared.entries.find(bundle); found != shared.entries.end()) {
        found->second->identity = identity; // not the location, which the index's key views
        found->second->reading = reading;
        found->second->lastUsed = now;
        shared.recency.splice(shared.recency.begin(), shared.recency, found->second);
        return;
    }
    while (shared.recency.size() >= cacheCapacity && now - shared.recency.back().lastUsed > evictableAfter) {
        shared.entries.erase(shared.recency.back().bundle);
        shared.recency.pop_back();
    }
    shared.recency.push_front(CacheEntry{bundle, identity, reading, now});
    shared.entries.emplace(shared.recency.front().bundle, shared.recency.begin());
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

} // namespace

InfoPlistReading bundleInfoReading(const std::filesystem::path& bundle) {
    const std::filesystem::path file = bundleInfoPlistURL(bundle);
    State& shared = state();
    // The common case, a file unchanged since it was parsed, costs one stat and opens nothing.
    if (std::optional<FileStamp> current = regularFileStamp(file.c_str())) {
        std::lock_guard lock(shared.mutex);
        if (std::optional<InfoPlistReading> cached = cachedReading(shared, bundle.native(), *current)) {
            return *std::move(cached);
        }
    }
    FileRead read = readFileBoundedWithReason(file, infoPlistLimit);
    if (read.error) {
        return {std::nullopt, problemFor(read.error->problem)};
    }
    if (read.content.size() != read.stamp.size) {
        // Shorter or longer than fstat said: being rewritten, and left for the next look-up.
        return {std::nullopt, InfoPlistProblem::unreadable};
    }
    // The stamp is the one of the descriptor that was read, so the contents cached under it are the
    // contents of that very file, even if it is replaced meanwhile.
    std::lock_guard lock(shared.mutex);
    if (std::optional<InfoPlistReading> cached = cachedReading(shared, bundle.native(), read.stamp)) {
        return *std::move(cached);
    }
    InfoPlistReading reading = parseWithBurstLibrary(shared, read.content);
    // Only the keys are kept, and the bytes go before libplist and the heap's trim. Freed by a swap:
    // assigning an empty string would keep the capacity, and with it the file's size of heap.
    std::string().swap(read.content);
    if (shared.bursts == 0) {
        endParsing(shared);
    }
    if (reading.problem != InfoPlistProblem::parserUnavailable) { // else nothing is known: not remembered
        remember(shared, bundle.native(), read.stamp, reading);
    }
    return reading;
}

bool bundleHasIdentifier(const std::filesystem::path& bundle, std::string_view bundleIdentifier) {
    const InfoPlistReading reading = bundleInfoReading(bundle);
    return reading.info && reading.info->identifier == bundleIdentifier;
}

InfoPlistBurst::InfoPlistBurst() {
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    ++shared.bursts;
}

InfoPlistBurst::~InfoPlistBurst() {
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    if (--shared.bursts == 0) {
        endParsing(shared);
    }
}

InfoPlistStatistics infoPlistStatisticsForTesting() {
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    return shared.statistics;
}

void refusePlistLibraryForTesting(bool refuse) {
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    shared.refusedForTesting = refuse;
}

void advanceInfoPlistClockForTesting(std::int64_t nanoseconds) {
    State& shared = state();
    std::lock_guard lock(shared.mutex);
    shared.clockAdvancedForTesting += nanoseconds;
}

} // namespace platform::linux_detail
