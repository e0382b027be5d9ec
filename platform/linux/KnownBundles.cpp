// The bundles the Linux layer knows: one process-wide table behind its own mutex.

#include "platform/linux/KnownBundles.hpp"
#include "platform/BundleLayout.hpp"
#include "platform/linux/BundleLayout.hpp"

#include <map>
#include <mutex>
#include <system_error>

namespace platform::linux_detail {

namespace {

struct KnownBundles {
    std::mutex mutex;
    // Resolved executable location -> bundle; std::less<> finds a string_view without a copy.
    std::map<std::string, std::filesystem::path, std::less<>> byExecutable;
};

KnownBundles& knownBundles() {
    static KnownBundles* bundles = new KnownBundles; // never destroyed: used until the last thread ends
    return *bundles;
}

// The bundle whose executable resolves to `executable`, if a remembered bundle's does.
std::optional<std::filesystem::path> knownBundleOfExecutable(std::string_view executable) {
    KnownBundles& bundles = knownBundles();
    std::lock_guard lock(bundles.mutex);
    auto found = bundles.byExecutable.find(executable);
    if (found == bundles.byExecutable.end()) {
        return std::nullopt;
    }
    return found->second;
}

} // namespace

void rememberBundle(const std::filesystem::path& bundle, const std::string& executableName) {
    std::error_code error;
    std::filesystem::path resolved =
        std::filesystem::weakly_canonical(bundleExecutableURL(bundle, executableName), error);
    if (error || !resolved.is_absolute()) {
        return;
    }
    if (bundleOfExecutable(resolved) == bundle) {
        return; // the executable lies inside the bundle: a scan finds it there
    }
    KnownBundles& bundles = knownBundles();
    std::lock_guard lock(bundles.mutex);
    bundles.byExecutable.insert_or_assign(resolved.native(), bundle);
}

std::optional<std::filesystem::path> bundleOfRunningExecutable(std::string_view executable) {
    if (std::optional<std::filesystem::path> bundle = knownBundleOfExecutable(executable)) {
        return bundle;
    }
    return bundleOfExecutable(std::filesystem::path(executable));
}

} // namespace platform::linux_detail
