#include "guardian/SupervisionStep.hpp"

#include "guardian/SupervisionTimings.hpp"

namespace {

// More than the wake threshold since the previous tick, or a wall clock that went back since then (set
// by hand, or corrected by a time service): otherwise `lastLaunch` would lie in the future, and no
// launch and no kill would come until the clock had caught up with it.
bool isWake(platform::Date now, platform::Date previousTick) {
    const double sincePreviousTick = now.timeIntervalSince(previousTick);
    return sincePreviousTick > supervision::wakeThreshold || sincePreviousTick < 0.0;
}

// The flag's part of the tick: the state after it, and the step when the flag alone decides the tick.
struct Gate {
    SupervisionState state;
    std::optional<SupervisionStep> decided;
};

Gate gate(const SupervisionState& before, RecoveryFlag flag, platform::Date now,
          platform::Date previousTick) {
    Gate result{before, std::nullopt};
    switch (flag) {
    case RecoveryFlag::off:
        result.decided = SupervisionStep{SupervisionAction::stop, std::nullopt, result.state};
        return result;
    case RecoveryFlag::unreadable:
        // A read that failed for reasons of its own ends only this tick, and only for a grace period:
        // a flag that can't be read for longer (a dead network home, a full descriptor table) must not
        // hold supervision off for good. Past that, the flag counts as it last read: on, or the
        // guardian would have ended.
        if (!result.state.flagUnreadableSince || isWake(now, previousTick)) {
            result.state.flagUnreadableSince = now;
        }
        if (now.timeIntervalSince(*result.state.flagUnreadableSince) < supervision::gracePeriod) {
            result.decided = SupervisionStep{SupervisionAction::skip, std::nullopt, result.state};
        }
        return result;
    case RecoveryFlag::on:
        result.state.flagUnreadableSince.reset();
        return result;
    }
    return result;
}

} // namespace

std::optional<SupervisionStep> supervisionGate(const SupervisionState& state, RecoveryFlag flag,
                                               platform::Date now, platform::Date previousTick) {
    return gate(state, flag, now, previousTick).decided;
}

SupervisionStep supervisionStep(const SupervisionState& before, const SupervisionFacts& facts) {
    Gate gated = gate(before, facts.flag, facts.now, facts.previousTick);
    if (gated.decided) {
        return *gated.decided;
    }
    const platform::Date now = facts.now;
    SupervisionState state = gated.state;

    // A new process identifier starts a grace period.
    if (facts.instance && *facts.instance != state.lastPID) {
        state.lastPID = *facts.instance;
        state.lastLaunch = now;
    }

    // The run of heartbeat readings that say nothing about the instance. A read that failed for a
    // reason of its own says nothing; nor does the record of another copy of the main application
    // (both copies write the user's one heartbeat file, so each guardian reads the other copy's record
    // about as often as its own). A wake starts the run afresh, so that it is measured, like the grace
    // period, from a tick the clock agrees with.
    const bool justWoke = isWake(now, facts.previousTick);
    const bool readFailedThisTime = facts.heartbeat.readError && facts.heartbeat.readError->problem ==
                                                                     platform::FileReadProblem::unreadable;
    const bool saysNothing =
        readFailedThisTime ||
        (facts.heartbeat.recordProblem == HeartbeatRecordProblem::otherProcess && facts.recordOfOtherCopy);
    if (!saysNothing) {
        state.heartbeatUnreadableSince.reset();
        state.unreadableRunHasKilled = false;
    } else if (!state.heartbeatUnreadableSince || justWoke) {
        state.heartbeatUnreadableSince = now;
    }

    const KivRecoveryDecision decision =
        kivRecoveryDecision(true, facts.instance.has_value(), now.timeIntervalSince(state.lastLaunch),
                            facts.heartbeat.heartbeatAge(), justWoke);
    SupervisionStep step{SupervisionAction::wait, decision, state};

    // A wake (or a clock set back) starts a fresh grace period. The policy answers wait for it, so the
    // tick takes no action.
    if (justWoke) {
        step.state.lastLaunch = now;
    }

    switch (decision) {
    case KivRecoveryDecision::replaceUnresponsive:
        // A reading that says nothing about the instance is no ground for a kill, which would lose its
        // user's work. Such readings in a row for a whole grace period count as no heartbeat, so a hung
        // Kiv is still replaced while they go on; but only once per run: a run that never ends (a
        // heartbeat that can never be read) would otherwise kill every new instance at the end of its
        // grace period.
        if (saysNothing) {
            if (now.timeIntervalSince(*state.heartbeatUnreadableSince) < supervision::gracePeriod ||
                state.unreadableRunHasKilled) {
                step.action = SupervisionAction::skip;
                return step;
            }
            step.state.unreadableRunHasKilled = true;
        }
        step.action = SupervisionAction::kill;
        step.state.lastLaunch = now;
        return step;
    case KivRecoveryDecision::launch:
        if (state.launching || !(now.timeIntervalSince(state.lastLaunch) > supervision::launchCooldown)) {
            return step;
        }
        step.action = SupervisionAction::launch;
        step.state.launching = true;
        step.state.lastLaunch = now;
        return step;
    case KivRecoveryDecision::stop:
    case KivRecoveryDecision::wait:
        return step;
    }
    return step;
}

SupervisionState oneLookState(std::optional<std::int32_t> instance) {
    SupervisionState state;
    state.lastPID = instance.value_or(0);
    return state;
}
