#pragma once
// Seams of the Info.plist reading for its tests and benchmarks (private to platform/linux; no program
// includes this header).
//
// Thread: any.

#include <cstddef>
#include <cstdint>

namespace platform::linux_detail {

// How often this process has parsed an Info.plist through bundleInfoReading, and loaded libplist to
// do so, since it started.
struct InfoPlistStatistics {
    std::size_t parses = 0;
    std::size_t libraryLoads = 0;
};
InfoPlistStatistics infoPlistStatisticsForTesting();

// Moves the cache's clock, by which an entry unused for a minute may be evicted, `nanoseconds` ahead
// of the monotonic clock, for good.
void advanceInfoPlistClockForTesting(std::int64_t nanoseconds);

// While refused, libplist reads as not installed: every parse of bundleInfoReading gives
// parserUnavailable, as on a system without the library.
void refusePlistLibraryForTesting(bool refuse);

} // namespace platform::linux_detail
