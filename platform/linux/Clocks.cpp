// Wall clock, uptime clock and process identity on Linux.

#include "platform/Date.hpp"
#include "platform/ProcessInfo.hpp"

#include <ctime>
#include <unistd.h>

namespace platform {

namespace {
double secondsOn(clockid_t clock) {
    timespec now{}; // stays 0 in the impossible case that clock_gettime fails for these two clocks
    (void)clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
} // namespace

Date Date::now() {
    return Date{secondsOn(CLOCK_REALTIME)};
}

std::int32_t ProcessInfo::processIdentifier() {
    return static_cast<std::int32_t>(getpid());
}

double ProcessInfo::systemUptime() {
    // CLOCK_MONOTONIC: unmoved by setting the date, and stopped during a suspend (CLOCK_BOOTTIME is not).
    return secondsOn(CLOCK_MONOTONIC);
}

} // namespace platform
