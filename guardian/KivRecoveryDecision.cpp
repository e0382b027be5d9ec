#include "guardian/KivRecoveryDecision.hpp"

#include "guardian/SupervisionTimings.hpp"

KivRecoveryDecision kivRecoveryDecision(bool wanted, bool running, double launchAge,
                                        std::optional<double> heartbeatAge, bool justWoke) {
    // Every comparison is an ordered one, so NaN fails it: a NaN launch age is treated as an old
    // instance, a NaN heartbeat age as a stale one.
    if (!wanted) {
        return KivRecoveryDecision::stop;
    }
    if (justWoke) {
        return KivRecoveryDecision::wait;
    }
    if (!running) {
        return KivRecoveryDecision::launch;
    }
    if (launchAge < supervision::gracePeriod) {
        return KivRecoveryDecision::wait;
    }
    if (!heartbeatAge) {
        return KivRecoveryDecision::replaceUnresponsive;
    }
    if (*heartbeatAge >= 0.0 && *heartbeatAge < supervision::heartbeatLimit) {
        return KivRecoveryDecision::wait;
    }
    return KivRecoveryDecision::replaceUnresponsive;
}
