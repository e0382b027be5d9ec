// The bundle layout B/Contents/MacOS/<file>, and the running program's own executable.

#include "platform/linux/BundleLayout.hpp"
#include "platform/linux/ProcFs.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include <sys/auxv.h>

namespace platform::linux_detail {

namespace {

// "/Contents/<name>".
std::string inContents(std::string_view name) {
    return std::string("/").append(bundle_layout::contents).append("/").append(name);
}

// What every executable path of a bundle holds, and what a bundle's path takes to name its Info.plist.
const std::string& executablesMarker() {
    static const std::string text = inContents(bundle_layout::executables) + "/";
    return text;
}
const std::string& infoPlistSuffix() {
    static const std::string text = inContents(bundle_layout::infoPlist);
    return text;
}

} // namespace

bool writeInfoPlistLocation(std::string_view bundle, std::span<char> buffer) {
    const std::string& suffix = infoPlistSuffix();
    if (bundle.size() + suffix.size() >= buffer.size()) {
        return false;
    }
    const auto afterBundle = std::copy(bundle.begin(), bundle.end(), buffer.begin());
    *std::copy(suffix.begin(), suffix.end(), afterBundle) = '\0';
    return true;
}

bool mayLieInBundle(std::string_view executable) {
    return executable.find(executablesMarker()) != std::string_view::npos;
}

std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable) {
    // Most processes of a scan lie in no bundle: a substring test sends them away before any path is
    // taken apart (which allocates).
    if (!mayLieInBundle(executable.native()) || !executable.has_filename()) {
        return std::nullopt;
    }
    std::filesystem::path macOS = executable.parent_path();
    std::filesystem::path contents = macOS.parent_path();
    if (macOS.filename() != bundle_layout::executables || contents.filename() != bundle_layout::contents) {
        return std::nullopt;
    }
    // Never empty: the marker puts a separator before "Contents".
    return contents.parent_path();
}

std::filesystem::path executableOfThisProcess() {
    if (std::optional<std::filesystem::path> executable = executableOfSelf()) {
        return *executable;
    }
    // The name may be relative to the working directory at exec; it is resolved against today's.
    if (const char* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
        name != nullptr && *name != '\0') {
        std::error_code error;
        std::filesystem::path resolved = std::filesystem::weakly_canonical(name, error);
        if (!error && resolved.is_absolute()) {
            return resolved;
        }
    }
    return {};
}

} // namespace platform::linux_detail
