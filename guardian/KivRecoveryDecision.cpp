#include "guardian/KivRecoveryDecision.hpp"

KivRecoveryDecision kivRecoveryDecision(bool wanted, bool running, double launchAge,
                                        std::optional<double> heartbeatAge, bool justWoke) {
    // One limit serves as both the grace period and the heartbeat limit. Every comparison is an
    // ordered one, so NaN fails it: a NaN launch age is treated as an old instance, a NaN heartbeat
    // age as a stale one.
    constexpr double limit = 60.0;
    if (!wanted) {
        return KivRecoveryDecision::stop;
    }
    if (justWoke) {
        return KivRecoveryDecision::wait;
    }
    if (!running) {
        return KivRecoveryDecision::launch;
    }
    if (launchAge < limit) {
        return KivRecoveryDecision::wait;
    }
    if (!heartbeatAge) {
        return KivRecoveryDecision::replaceUnresponsive;
    }
    if (*heartbeatAge >= 0.0 && *heartbeatAge < limit) {
        return KivRecoveryDecision::wait;
    }
    return KivRecoveryDecision::replaceUnresponsive;
}
