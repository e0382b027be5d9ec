#include "platform/Bundle.hpp"

#include <string>
#include <string_view>

namespace platform {

bool isStandardizedFileURL(const std::filesystem::path& url) {
    const std::string_view text = url.native();
    return !text.empty() && text.front() != '.' && text.back() != '/' &&
           text.find("/.") == std::string_view::npos && text.find("//") == std::string_view::npos;
}

bool isAtStandardizedLocation(const std::filesystem::path& url, std::string_view standardizedLocation) {
    // Two standardized spellings are the same location exactly when their texts are equal.
    return isStandardizedFileURL(url) ? url.native() == standardizedLocation
                                      : standardizedFileURL(url).native() == standardizedLocation;
}

namespace {
// lexically_normal keeps a trailing separator ("/a/b/" stays "/a/b/"); a bundle location is the same
// directory with or without it.
std::string withoutTrailingSeparators(std::string text) {
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}
} // namespace

std::filesystem::path standardizedFileURL(const std::filesystem::path& url) {
    // The listing asks at every tick for a location that is standardized already: no parse into
    // components for it.
    if (isStandardizedFileURL(url)) {
        return url;
    }
    return withoutTrailingSeparators(url.lexically_normal().string());
}

std::filesystem::path deletingLastPathComponent(const std::filesystem::path& url) {
    const std::string text = withoutTrailingSeparators(url.string());
    if (text.empty()) {
        return {};
    }
    // "/" is its own parent; a single relative component's is ".".
    std::filesystem::path parent = std::filesystem::path(text).parent_path();
    return parent.empty() ? std::filesystem::path{"."} : parent;
}

} // namespace platform
