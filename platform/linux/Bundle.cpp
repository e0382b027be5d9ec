// The running program's own bundle on Linux.

#include "platform/Bundle.hpp"
#include "platform/linux/BundleLayout.hpp"
#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/ProcFs.hpp"

#include <system_error>

#include <sys/auxv.h>

namespace platform {

namespace {

std::filesystem::path ownExecutable() {
    if (std::optional<std::filesystem::path> executable = linux_detail::executableOfSelf()) {
        return *executable;
    }
    // Without /proc: the name the program was started by, as the kernel recorded it at exec. It may
    // be relative to the working directory of that moment, so it is resolved right away (this runs
    // once, early).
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

std::filesystem::path resolveMainBundle() {
    std::filesystem::path executable = ownExecutable();
    if (executable.empty()) {
        return "/";
    }
    if (std::optional<std::filesystem::path> bundle = linux_detail::bundleOfExecutable(executable)) {
        return *bundle;
    }
    return executable.parent_path();
}

} // namespace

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
    // Resolved once: a program moved on disk while it runs keeps the location it started from.
    static const Bundle bundle(resolveMainBundle());
    return bundle;
}

} // namespace platform
