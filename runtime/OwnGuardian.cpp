// The main application's own bundle and the start of its guardian, on the platform layer's own pieces:
// the bundle layout and the detached start, compiled into this library (runtime/CMakeLists.txt).

#include "runtime/OwnGuardian.hpp"

#include "contract/MainApplication.hpp"
#include "platform/linux/BundleLayout.hpp"
#include "platform/linux/DetachedStart.hpp"

namespace kiv::runtime {

std::optional<std::filesystem::path> ownBundle() {
    const std::filesystem::path executable = platform::linux_detail::executableOfThisProcess();
    if (executable.empty()) {
        return std::nullopt;
    }
    return platform::linux_detail::bundleOfExecutable(executable);
}

std::filesystem::path guardianExecutable(const std::filesystem::path& bundle) {
    return bundle / contract::guardianBundleRelativePath / contract::guardianExecutableRelativePath;
}

std::error_code startGuardian(const std::filesystem::path& bundle) {
    return platform::linux_detail::startDetachedProgram(guardianExecutable(bundle), {}).error;
}

} // namespace kiv::runtime
