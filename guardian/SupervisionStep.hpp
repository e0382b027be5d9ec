#pragma once
// The whole decision of one tick: from the supervision state and the facts the tick gathered, the one
// action to carry out and the state after it. Guardian::tick gathers the facts through the platform,
// calls supervisionStep and carries out its action; kiv-doctor calls the same step for a single look
// from outside (see oneLookState below), so the tool and the guardian decide alike.
//
// Pure: reads no clock, file or process; keeps no state; any thread.

#include "guardian/HeartbeatRecord.hpp"
#include "guardian/KivRecoveryDecision.hpp"
#include "guardian/RuntimeFiles.hpp"
#include "platform/Date.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

// What a tick does.
enum class SupervisionAction {
    // The flag is off: the guardian ends.
    stop,
    // A reading said nothing this time (the flag or the heartbeat could not be read, or the record was
    // another copy's): no action, and nothing but the runs of such readings changes.
    skip,
    // Nothing to do: the instance is healthy or inside its grace period, a wake was noticed, or a
    // launch is pending or too soon after the last one.
    wait,
    // Open the main application in the background.
    launch,
    // Kill the instance without asking it to quit.
    kill,
};

// The case's name as written here, as kiv-doctor reports it and the tests print it.
constexpr std::string_view toString(SupervisionAction value) {
    switch (value) {
    case SupervisionAction::stop:
        return "stop";
    case SupervisionAction::skip:
        return "skip";
    case SupervisionAction::wait:
        return "wait";
    case SupervisionAction::launch:
        return "launch";
    case SupervisionAction::kill:
        return "kill";
    }
    return "unknown";
}

// What the guardian carries from one tick to the next (Guardian::state).
struct SupervisionState {
    // Start of the current grace period: the instance seen new, a launch, a kill or a wake.
    platform::Date lastLaunch = platform::Date::distantPast();
    // The instance seen last; 0 until one has been seen.
    std::int32_t lastPID = 0;
    // A launch request has not completed yet. Only the launch's completion clears it; the step sets it.
    bool launching = false;
    // The tick since which no heartbeat reading has said anything about the instance: each read failed
    // for a reason that says nothing about the record, or found the record of another copy of the
    // main application; absent after any other reading. Restarts at a wake, like the grace period.
    std::optional<platform::Date> heartbeatUnreadableSince = {};
    // A kill was made on that run (once it had lasted a grace period): the next kill needs a heartbeat
    // reading that is not part of it.
    bool unreadableRunHasKilled = false;
    // The tick since which every flag read has failed for a reason that says nothing about the file;
    // absent after a read that did not. Restarts at a wake.
    std::optional<platform::Date> flagUnreadableSince = {};

    friend bool operator==(const SupervisionState&, const SupervisionState&) = default;
};

// What one tick found out, in the order it finds it out.
struct SupervisionFacts {
    // The tick's one instant, and the previous tick's (the guardian's construction before the first).
    platform::Date now;
    platform::Date previousTick;
    // The recovery flag.
    RecoveryFlag flag = RecoveryFlag::on;
    // The rest is looked at only when the flag lets the tick go on (supervisionGate answers nothing);
    // a tick that stops at the flag need not gather it.
    // The instance's process identifier, or none.
    std::optional<std::int32_t> instance = {};
    // The heartbeat read and held against the instance (against process identifier 0 when none).
    HeartbeatReading heartbeat;
    // The record names another process (otherProcess), and that process is another copy of the main
    // application (isOtherCopyOfMainApplication in InstanceMatch.hpp). Looked up only when the record
    // names another process; false otherwise.
    bool recordOfOtherCopy = false;
};

struct SupervisionStep {
    SupervisionAction action = SupervisionAction::wait;
    // What the supervision policy (kivRecoveryDecision) answered; absent when the flag ended the tick
    // before the policy was asked.
    std::optional<KivRecoveryDecision> decision = {};
    // The state after the tick.
    SupervisionState state;
};

// The tick's decision when the flag alone decides it (stop, or skip on a flag that could not be
// read while its run is shorter than a grace period), nothing when the tick goes on past the flag.
// supervisionStep starts with this; a caller may ask it first to leave the instance and the
// heartbeat ungathered in those ticks.
std::optional<SupervisionStep> supervisionGate(const SupervisionState& state, RecoveryFlag flag,
                                               platform::Date now, platform::Date previousTick);

// The tick, in this order:
//  1. the flag: off stops. Unreadable starts or continues the run of such reads, and skips the tick
//     while the run is shorter than a grace period; after that the tick goes on with the flag as it
//     last read, on (had it read off, the guardian would have ended). A flag read on ends the run;
//  2. an instance whose process identifier is not lastPID starts a grace period (lastLaunch = now);
//  3. the heartbeat: a reading that says nothing about the instance (a read that failed for a reason
//     of its own, or the record of another copy of the main application) starts or continues the run
//     of such readings; any other reading ends it;
//  4. the policy, kivRecoveryDecision(true, instance, now - lastLaunch, heartbeat age, wake), where a
//     wake is more than supervision::wakeThreshold since the previous tick, or a clock that went back;
//  5. a wake: a fresh grace period (lastLaunch = now); the policy answers wait for it;
//  6. replaceUnresponsive on a reading that says nothing: skip while its run is shorter than a grace
//     period, and once the run has cost one kill; otherwise (or on any other reading) kill, and
//     lastLaunch = now;
//  7. launch: wait while a launch is pending or the last launch lies no more than
//     supervision::launchCooldown back; otherwise launch, with launching set and lastLaunch = now;
//  8. anything else: wait.
SupervisionStep supervisionStep(const SupervisionState& state, const SupervisionFacts& facts);

// The state for a single look from outside the guardian (kiv-doctor): `instance` taken as the one
// seen last, its grace period as long over, no launch pending and no run of failed readings. With
// facts whose previousTick is their `now` (no wake), the step then answers as the guardian would in
// a tick past the grace period in which nothing failed before; a reading that fails counts as the
// first of its run (skip). For example:
//   supervisionStep(oneLookState(instance), {.now = now, .previousTick = now, .flag = flag,
//                                            .instance = instance, .heartbeat = heartbeat,
//                                            .recordOfOtherCopy = ...})
SupervisionState oneLookState(std::optional<std::int32_t> instance);
