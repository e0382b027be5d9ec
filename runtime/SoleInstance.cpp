// The main application's claim on its own bundle: the guardian's claim (SoleInstanceClaim.cpp), under
// the prefix "io.kiv.application", with activation requests.

#include "platform/linux/SoleInstanceClaim.hpp"
#include "runtime/RuntimeWriter.hpp"

#include <cstdlib>
#include <memory>

namespace kiv::runtime {

namespace {

using platform::linux_detail::SoleInstanceClaim;

constexpr const char* claimPrefix = "io.kiv.application";

struct HeldClaim {
    bool taken = false;
    InstanceClaim outcome = InstanceClaim::sole;
    std::unique_ptr<SoleInstanceClaim> claim;
};

// Held until exit, never released.
HeldClaim& heldClaim() {
    static auto* held = new HeldClaim;
    return *held;
}

// At a normal exit: the files go while they are still locked, so no claimant can have taken them.
void removeClaimFiles() {
    if (heldClaim().claim) {
        heldClaim().claim->removeFiles();
    }
}

} // namespace

InstanceClaim claimSoleInstance(const std::filesystem::path& bundle) {
    HeldClaim& held = heldClaim();
    if (held.taken) {
        return held.outcome;
    }
    held.taken = true;
    held.claim = SoleInstanceClaim::take(claimPrefix, bundle);
    if (!held.claim) {
        held.outcome = InstanceClaim::anotherRuns;
        return held.outcome;
    }
    (void)held.claim->listenForActivation();
    (void)std::atexit(removeClaimFiles); // without it, the files stay for the next instance to take
    return held.outcome;
}

bool soleInstanceStillClaimed() {
    return !heldClaim().claim || heldClaim().claim->check();
}

int activationRequestDescriptor() {
    return heldClaim().claim ? heldClaim().claim->listenForActivation() : -1;
}

int takeActivationRequests() {
    return heldClaim().claim ? heldClaim().claim->takeActivationRequests() : 0;
}

bool requestActivation(const std::filesystem::path& bundle) {
    return SoleInstanceClaim::requestActivation(claimPrefix, bundle);
}

} // namespace kiv::runtime
