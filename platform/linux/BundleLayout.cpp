// The bundle layout B/Contents/MacOS/<file>.

#include "platform/linux/BundleLayout.hpp"

#include <string>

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

} // namespace platform::linux_detail
