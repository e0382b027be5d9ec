// The guardian's claim: the one instance of its own bundle, under the prefix "io.kiv.instance"
// (SoleInstanceClaim.cpp says how the claim is kept).

#include "platform/SingleInstance.hpp"
#include "platform/Bundle.hpp"
#include "platform/linux/SoleInstanceClaim.hpp"

#include <cstdlib>

namespace platform {

// The process-lifetime claim: held until exit, never released (nor destroyed, at exit or otherwise).
static linux_detail::SoleInstanceClaim* heldClaim = nullptr;

bool claimSoleInstanceOfMainBundle() {
    if (!heldClaim) {
        heldClaim =
            linux_detail::SoleInstanceClaim::take("io.kiv.instance", Bundle::main().bundleURL()).release();
        // At a normal exit the lock files go while they are still locked, so no claimant can have taken
        // them; without it, they stay for the next instance to take.
        if (heldClaim) {
            (void)std::atexit([] { heldClaim->removeFiles(); });
        }
    }
    return heldClaim != nullptr;
}

bool soleInstanceOfMainBundleStillClaimed() {
    return !heldClaim || heldClaim->check();
}

} // namespace platform
