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

} // namespace

std::optional<SupervisionStep> supervisionGate(const SupervisionState& state, RecoveryFlag flag,
                                               platform::Date /*now*/, platform::Date /*previousTick*/) {
    switch (flag) {
    case RecoveryFlag::off:
        return SupervisionStep{SupervisionAction::stop, std::nullopt, state};
    case RecoveryFlag::unreadable:
        // A read that failed for reasons of its own ends only this tick.
        return SupervisionStep{SupervisionAction::skip, std::nullopt, state};
    case RecoveryFlag::on:
        break;
    }
    return std::nullopt;
}

SupervisionStep supervisionStep(const SupervisionState& before, const SupervisionFacts& facts) {
    if (std::optional<SupervisionStep> gated =
            supervisionGate(before, facts.flag, facts.now, facts.previousTick)) {
        return *gated;
    }
    const platform::Date now = facts.now;
    SupervisionState state = before;

    // A new process identifier starts a grace period.
    if (facts.instance && *facts.instance != state.lastPID) {
        state.lastPID = *facts.instance;
        state.lastLaunch = now;
    }

    // The run of unreadable heartbeats. A wake starts it afresh, so that it is measured, like the grace
    // period, from a tick the clock agrees with.
    const bool justWoke = isWake(now, facts.previousTick);
    const bool heartbeatUnread = facts.heartbeat.readError &&
                                 facts.heartbeat.readError->problem == platform::FileReadProblem::unreadable;
    if (!heartbeatUnread) {
        state.heartbeatUnreadableSince.reset();
    } else if (!state.heartbeatUnreadableSince || justWoke) {
        state.heartbeatUnreadableSince = now;
    }

    const KivRecoveryDecision decision =
        kivRecoveryDecision(true, facts.instance.has_value(), now.timeIntervalSince(state.lastLaunch),
                            facts.heartbeat.heartbeatAge(), justWoke);
    SupervisionStep step{SupervisionAction::wait, decision, state};

    // A wake (or a clock set back): a fresh grace period and no action in this tick.
    if (justWoke) {
        step.state.lastLaunch = now;
        return step;
    }

    switch (decision) {
    case KivRecoveryDecision::replaceUnresponsive:
        // A heartbeat that could not be read says nothing about the instance, and a kill would lose its
        // user's work: no kill on it. Reads that have failed in a row for a whole grace period count as
        // no heartbeat, so a hung Kiv is still replaced while they keep failing.
        if (heartbeatUnread &&
            now.timeIntervalSince(*state.heartbeatUnreadableSince) < supervision::gracePeriod) {
            step.action = SupervisionAction::skip;
            return step;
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
