// The guardian's claim: the one instance of its own bundle, under the prefix "io.kiv.instance"
// (SoleInstanceClaim.cpp says how the claim is kept).

#include "platform/SingleInstance.hpp"
#include "platform/Bundle.hpp"
#include "platform/linux/SoleInstanceClaim.hpp"

#include <cstdlib>
#include <memory>

namespace platform {

namespace {

using linux_detail::SoleInstanceClaim;

constexpr const char* claimPrefix = "io.kiv.instance";

// The process-lifetime claim: held until exit, never released.
std::unique_ptr<SoleInstanceClaim>& heldClaim() {
    static auto* claim = new std::unique_ptr<SoleInstanceClaim>;
    return *claim;
}

// At a normal exit: the lock files go while they are still locked, so no claimant can have taken them.
void removeLockFiles() {
    if (heldClaim()) {
        heldClaim()->removeFiles();
    }
}

} // namespace

bool claimSoleInstanceOfMainBundle() {
    if (heldClaim()) {
        return true;
    }
    heldClaim() = SoleInstanceClaim::take(claimPrefix, Bundle::main().bundleURL());
    if (!heldClaim()) {
        return false;
    }
    (void)std::atexit(removeLockFiles); // without it, the files stay for the next instance to take
    return true;
}

bool soleInstanceOfMainBundleStillClaimed() {
    return !heldClaim() || heldClaim()->check();
}

} // namespace platform
