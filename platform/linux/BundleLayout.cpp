// The bundle layout B/Contents/MacOS/<file>.

#include "platform/linux/BundleLayout.hpp"

#include <array>
#include <cstddef>

namespace platform::linux_detail {

namespace {

// "/Contents/MacOS/", from the layout's names: what every executable path of a bundle holds.
constexpr std::size_t markerLength = bundle_layout::contents.size() + bundle_layout::executables.size() + 3;
constexpr std::array<char, markerLength> marker = [] {
    std::array<char, markerLength> text{};
    std::size_t at = 0;
    text[at++] = '/';
    for (char c : bundle_layout::contents) {
        text[at++] = c;
    }
    text[at++] = '/';
    for (char c : bundle_layout::executables) {
        text[at++] = c;
    }
    text[at] = '/';
    return text;
}();
constexpr std::string_view executablesMarker(marker.data(), marker.size());

} // namespace

bool mayLieInBundle(std::string_view executable) {
    return executable.find(executablesMarker) != std::string_view::npos;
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
    std::filesystem::path bundle = contents.parent_path();
    if (bundle.empty() || bundle == contents) {
        return std::nullopt;
    }
    return bundle;
}

} // namespace platform::linux_detail
