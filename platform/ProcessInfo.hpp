#pragma once
// Facts about the calling process and the machine's uptime clock.
//
// Thread: any. Never blocks, never fails.

#include <cstdint>

namespace platform {

class ProcessInfo {
  public:
    // The calling process's identifier.
    static std::int32_t processIdentifier();
    // Seconds on the system's uptime clock: setting the wall clock does not move it, and it stops
    // while the machine sleeps. The heartbeat writer and the guardian read this same clock.
    static double systemUptime();
};

} // namespace platform
