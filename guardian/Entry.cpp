#include "guardian/Entry.hpp"

#include "guardian/Guardian.hpp"
#include "guardian/SupervisionTimings.hpp"
#include "platform/Application.hpp"
#include "platform/Bundle.hpp"
#include "platform/SingleInstance.hpp"
#include "platform/Timer.hpp"

#include <cstdio>
#include <memory>

namespace {
// Set once by the entry and alive for the whole process. `guardian` is the owning reference; the
// application object's delegate pointer does not own it.
platform::Application* app = nullptr;
std::shared_ptr<Guardian> guardian;

constexpr double claimCheckInterval = 2 * supervision::tickInterval;
} // namespace

int guardianMain() {
    // A second guardian from the same bundle (started by hand and by the session's autostart, say)
    // would launch a second Kiv next to the first one's: it leaves at once, having touched nothing.
    if (!platform::claimSoleInstanceOfMainBundle()) {
        return 0;
    }
    // Without its property-list parser the platform reads no Info.plist: the guardian could neither
    // recognise Kiv nor open it, and would tick on for nothing. Its own Info.plist tells.
    if (platform::Bundle::main().infoPlistProblem() == platform::InfoPlistProblem::parserUnavailable) {
        (void)std::fputs("Kiv Guardian: not supervising Kiv: no Info.plist can be read, since the "
                         "property-list parser (libplist) can't be loaded\n",
                         stderr);
        return 1;
    }
    app = &platform::Application::shared();
    // The claim is looked at again every other tick, so that two guardians of the bundle that an
    // environment split (a cleaned or replaced runtime directory, one that appeared after the first
    // start) are one again within four ticks: the one that finds itself second at two checks in a row
    // ends, status 0, leaving Kiv to the other. What a check adds to a tick is in docs/performance.md
    // (bench/ClaimBenchmark.cpp).
    (void)platform::Timer::scheduledTimer(claimCheckInterval, true, [](platform::Timer& timer) {
        if (!platform::soleInstanceOfMainBundleStillClaimed()) {
            timer.invalidate();
            app->terminate();
        }
    });
    guardian = std::make_shared<Guardian>();
    app->setDelegate(guardian.get());
    // In force before the launch callback and the first tick.
    (void)app->setActivationPolicy(platform::ActivationPolicy::accessory);
    app->run();
    return 0;
}
