// The running program's own bundle on Linux.

#include "platform/Bundle.hpp"
#include "platform/linux/BundleLayout.hpp"
#include "platform/linux/InfoPlist.hpp"

namespace platform {

std::string Bundle::displayName() const {
    if (std::optional<linux_detail::BundleInfo> info = linux_detail::bundleInfo(bundleURL_)) {
        if (!info->displayName.empty()) {
            return info->displayName;
        }
        if (!info->name.empty()) {
            return info->name;
        }
    }
    std::string name = standardizedFileURL(bundleURL_).filename().string();
    constexpr std::string_view suffix = ".app";
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
        name.resize(name.size() - suffix.size());
    }
    return name;
}

std::optional<InfoPlistProblem> Bundle::infoPlistProblem() const {
    return linux_detail::bundleInfoReading(bundleURL_).problem;
}

const Bundle& Bundle::main() {
    // Resolved once, early: a relative start name still means what it meant at exec, and a program
    // moved on disk while it runs keeps the location it started from.
    static const Bundle bundle([]() -> std::filesystem::path {
        std::filesystem::path executable = linux_detail::executableOfThisProcess();
        if (executable.empty()) {
            return "/";
        }
        return linux_detail::bundleOfExecutable(executable).value_or(executable.parent_path());
    }());
    return bundle;
}

} // namespace platform
