#pragma once
// Wall-clock dates.
//
// Thread: any. Never blocks, never fails.

namespace platform {

// A wall-clock instant, as seconds since 1970-01-01 00:00:00 UTC.
struct Date {
    double timeIntervalSince1970 = 0.0;

    // The current wall-clock date (the fake returns its manual clock).
    static Date now();
    // A date earlier than any real date: 0001-01-01 00:00:00 UTC.
    static constexpr Date distantPast() { return Date{-62135596800.0}; }

    // This date minus `other`, in seconds, with sign.
    constexpr double timeIntervalSince(Date other) const {
        return timeIntervalSince1970 - other.timeIntervalSince1970;
    }

    friend constexpr bool operator==(Date, Date) = default;
};

} // namespace platform
