// The bundle layout B/Contents/MacOS/<file>, and the running program's own executable.

#include "platform/linux/BundleLayout.hpp"
#include "platform/linux/ProcFs.hpp"

#include <string>
#include <system_error>

#include <sys/auxv.h>

namespace platform::linux_detail {

std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable) {
    // Most processes of a scan lie in no bundle: a substring test sends them away before any path is
    // taken apart (which allocates).
    if (executable.native().find("/Contents/MacOS/") == std::string::npos || !executable.has_filename()) {
        return std::nullopt;
    }
    std::filesystem::path macOS = executable.parent_path();
    std::filesystem::path contents = macOS.parent_path();
    if (macOS.filename() != "MacOS" || contents.filename() != "Contents") {
        return std::nullopt;
    }
    std::filesystem::path bundle = contents.parent_path();
    if (bundle.empty() || bundle == contents) {
        return std::nullopt;
    }
    return bundle;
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
