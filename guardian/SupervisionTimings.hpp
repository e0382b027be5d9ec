#pragma once
// The supervision timings, in seconds: how often the guardian ticks and the thresholds its tick and
// its supervision policy compare against. kiv-doctor and the tests take them from here too. Their real
// values come from cmake/facts.sh (through facts/Facts.hpp), which the shell scripts read as well.
//
// Compile-time constants; any thread.

#include "facts/Facts.hpp"

namespace supervision {

// 1 in every program that ships. Only the test build of the guardian that the reliability tests run
// (tests/CMakeLists.txt, KIV_RELIABILITY_TIME_SCALE) is compiled with KIV_SUPERVISION_TIME_SCALE below 1:
// every timing below shrinks by that factor together, so their proportions (a cooldown between one
// and two ticks, a wake at four ticks, a grace period of twenty) and with them every timeline stay
// as they are, only shorter.
#ifdef KIV_SUPERVISION_TIME_SCALE
inline constexpr double timeScale = KIV_SUPERVISION_TIME_SCALE;
#else
inline constexpr double timeScale = 1.0;
#endif
static_assert(timeScale > 0.0 && timeScale <= 1.0, "supervision runs at its real timings or faster");

// The repeating timer's interval: one tick at launch, then one every tickInterval.
inline constexpr double tickInterval = facts::tickInterval * timeScale;

// More than this between two ticks is a wake (a suspend or a stall): a fresh grace period and no
// action in that tick.
inline constexpr double wakeThreshold = facts::wakeThreshold * timeScale;

// A launch needs a tick more than this after the guardian last saw a new instance, launched one,
// killed one or noticed a wake.
inline constexpr double launchCooldown = facts::launchCooldown * timeScale;

// An instance younger than this (since it was seen, launched, or since a wake) is never killed; also
// how long heartbeat reads may fail in a row before they count as no heartbeat.
inline constexpr double gracePeriod = facts::gracePeriod * timeScale;

// A heartbeat this old or older, or younger than zero, counts as stale.
inline constexpr double heartbeatLimit = facts::heartbeatLimit * timeScale;

} // namespace supervision
