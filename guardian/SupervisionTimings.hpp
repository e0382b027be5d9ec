#pragma once
// The supervision timings, in seconds: how often the guardian ticks and the thresholds its tick and
// its supervision policy compare against. kiv-doctor and the tests take them from here too;
// scripts/lib/kiv.sh repeats them for the shell scripts, and a unit test holds the two to agreement.
//
// Compile-time constants; any thread.

namespace supervision {

// The repeating timer's interval: one tick at launch, then one every tickInterval.
inline constexpr double tickInterval = 3.0;

// More than this between two ticks is a wake (a suspend or a stall): a fresh grace period and no
// action in that tick.
inline constexpr double wakeThreshold = 12.0;

// A launch needs a tick more than this after the guardian last saw a new instance, launched one,
// killed one or noticed a wake.
inline constexpr double launchCooldown = 5.0;

// An instance younger than this (since it was seen, launched, or since a wake) is never killed; also
// how long heartbeat reads may fail in a row before they count as no heartbeat.
inline constexpr double gracePeriod = 60.0;

// A heartbeat this old or older, or younger than zero, counts as stale.
inline constexpr double heartbeatLimit = 60.0;

} // namespace supervision
