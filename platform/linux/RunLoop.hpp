#pragma once
// The main run loop's clock (also the exec watch's) and timer bookkeeping, for the platform's own
// tests (private to platform/linux; the programs use Application, Timer and MainQueue).
//
// Thread: the clock, any; dueTime, the main thread, like the timers themselves.

#include "platform/Timer.hpp"

#include <cstdint>
#include <optional>

namespace platform::linux_detail {

// Nanoseconds on CLOCK_MONOTONIC: the clock every timer's due time is measured on.
std::int64_t monotonicNanoseconds();

// The due time of the firing a scheduled timer is waiting for; while its block runs, the due time of
// the firing being delivered. Nothing once the run loop has released the timer.
std::optional<std::int64_t> dueTime(const Timer& timer);

} // namespace platform::linux_detail
