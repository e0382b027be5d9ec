// Prints the supervision timings of guardian/SupervisionTimings.hpp, one "name value" a line, named as
// scripts/lib/kiv.sh names them, for the test that holds the two to agreement.

#include "guardian/SupervisionTimings.hpp"

#include <cstdio>

int main() {
    const struct {
        const char* name;
        double value;
    } timings[] = {
        {"kiv_tick_interval", supervision::tickInterval},
        {"kiv_wake_threshold", supervision::wakeThreshold},
        {"kiv_launch_cooldown", supervision::launchCooldown},
        {"kiv_grace_period", supervision::gracePeriod},
        {"kiv_heartbeat_limit", supervision::heartbeatLimit},
    };
    for (const auto& timing : timings) {
        if (std::printf("%s %.17g\n", timing.name, timing.value) < 0) {
            return 1;
        }
    }
    return 0;
}
