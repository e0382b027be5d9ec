// The bundle layout B/Contents/MacOS/<file>, and the running program's own executable.

#include "platform/linux/BundleLayout.hpp"
#include "platform/linux/ProcFs.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <system_error>

#include <sys/auxv.h>

namespace platform::linux_detail {

namespace {

// "/a/b" (or "/a/b/") for the parts a and b: the layout's names as the text a path holds them.
constexpr std::size_t slashJoinedLength(std::initializer_list<std::string_view> parts, bool trailingSlash) {
    std::size_t length = trailingSlash ? 1 : 0;
    for (std::string_view part : parts) {
        length += 1 + part.size();
    }
    return length;
}
template <std::size_t Length>
constexpr std::array<char, Length> slashJoined(std::initializer_list<std::string_view> parts,
                                               bool trailingSlash) {
    std::array<char, Length> text{};
    std::size_t at = 0;
    for (std::string_view part : parts) {
        text[at++] = '/';
        for (char c : part) {
            text[at++] = c;
        }
    }
    if (trailingSlash) {
        text[at] = '/';
    }
    return text;
}

// "/Contents/MacOS/": what every executable path of a bundle holds.
constexpr std::size_t markerLength =
    slashJoinedLength({bundle_layout::contents, bundle_layout::executables}, true);
constexpr std::array<char, markerLength> marker =
    slashJoined<markerLength>({bundle_layout::contents, bundle_layout::executables}, true);
constexpr std::string_view executablesMarker(marker.data(), marker.size());

// "/Contents/Info.plist": what a bundle's path takes to name its Info.plist.
constexpr std::size_t suffixLength =
    slashJoinedLength({bundle_layout::contents, bundle_layout::infoPlist}, false);
constexpr std::array<char, suffixLength> suffix =
    slashJoined<suffixLength>({bundle_layout::contents, bundle_layout::infoPlist}, false);
constexpr std::string_view infoPlistSuffix(suffix.data(), suffix.size());

} // namespace

bool writeInfoPlistLocation(std::string_view bundle, std::span<char> buffer) {
    if (bundle.size() + infoPlistSuffix.size() >= buffer.size()) {
        return false;
    }
    std::memcpy(buffer.data(), bundle.data(), bundle.size());
    std::memcpy(buffer.data() + bundle.size(), infoPlistSuffix.data(), infoPlistSuffix.size());
    buffer[bundle.size() + infoPlistSuffix.size()] = '\0';
    return true;
}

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
