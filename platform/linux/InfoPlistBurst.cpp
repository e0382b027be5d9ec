// How long libplist stays mapped for the cache's parses, and the heap those parses leave: see
// InfoPlistBurst in InfoPlist.hpp.

#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/InfoPlistForTesting.hpp"
#include "platform/linux/InfoPlistReading.hpp"
#include "platform/linux/PlistLibrary.hpp"

#include <mutex>
#include <optional>
#include <string>

#include <malloc.h>

namespace platform::linux_detail {

namespace {

struct Parser {
    std::mutex mutex;
    // Guarded by mutex. Loaded by the first parse of a burst and kept until the last burst ends.
    std::optional<PlistLibrary> library;
    int bursts = 0;
    bool refusedForTesting = false;
    InfoPlistStatistics statistics;
};

// Never destroyed, like the cache that calls it (InfoPlistCache.cpp says why).
Parser& parser() {
    static Parser* const instance = new Parser();
    return *instance;
}

// Unloads libplist and gives the heap that the parses freed back to the system. libplist builds a
// node per element or reference walked, five to nine times the list's size, and the keys copied out
// of the tree lie above it, so glibc cannot shrink its heap on its own: without the trim a guardian
// kept the peak of its largest parse for the rest of its run. Called with the mutex held.
void endParsing(Parser& shared) {
    shared.library.reset();
    (void)::malloc_trim(0);
}

// Parses with the burst's library, loading it when this is the burst's first parse. Called with the
// mutex held.
InfoPlistReading parseWithBurstLibrary(Parser& shared, std::string_view bytes) {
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

} // namespace

InfoPlistReading readReleasingBytes(std::string& bytes) {
    Parser& shared = parser();
    std::lock_guard lock(shared.mutex);
    InfoPlistReading reading = parseWithBurstLibrary(shared, bytes);
    // Only the keys are kept. Freed by a swap: assigning an empty string would keep the capacity, and
    // with it the file's size of heap, past the trim below.
    std::string().swap(bytes);
    if (shared.bursts == 0 && shared.library) {
        endParsing(shared);
    }
    return reading;
}

InfoPlistBurst::InfoPlistBurst() {
    Parser& shared = parser();
    std::lock_guard lock(shared.mutex);
    ++shared.bursts;
}

InfoPlistBurst::~InfoPlistBurst() {
    Parser& shared = parser();
    std::lock_guard lock(shared.mutex);
    if (--shared.bursts == 0 && shared.library) {
        endParsing(shared);
    }
}

InfoPlistStatistics infoPlistStatisticsForTesting() {
    Parser& shared = parser();
    std::lock_guard lock(shared.mutex);
    return shared.statistics;
}

void refusePlistLibraryForTesting(bool refuse) {
    Parser& shared = parser();
    std::lock_guard lock(shared.mutex);
    shared.refusedForTesting = refuse;
}

} // namespace platform::linux_detail
