#pragma once
// The facts that tie Kiv Guardian and Remove Kiv to the main application Kiv.
// Both programs and the sample Kiv read them from here and from nowhere else. The names and paths that
// the install and the scripts share with them come from cmake/facts.sh, through facts/Facts.hpp.

#include "facts/Facts.hpp"

#include <string>
#include <string_view>

namespace contract {

// Identity of the main application among the running applications.
inline constexpr std::string_view bundleIdentifier = facts::mainIdentifier;

// The runtime directory, relative to the user's home directory; each "/" is one more level.
inline constexpr std::string_view runtimeDirectoryRelativePath = facts::runtimeDirectoryRelativePath;
inline constexpr std::string_view recoveryFlagFileName = "recovery-enabled";
inline constexpr std::string_view heartbeatFileName = "heartbeat.json";
// The one content of the flag file that means "supervision on".
inline constexpr std::string_view recoveryFlagOn = "yes";

// The guardian's own identity and where the main application carries it, relative to its bundle (the
// sample Kiv starts it from there).
inline constexpr std::string_view guardianBundleIdentifier = facts::guardianIdentifier;
inline constexpr std::string_view guardianBundleRelativePath = facts::guardianBundleRelativePath;

// The number of components of the relative path `path` ("a/b/c" has 3), or -1 when it is not one in
// plain form: empty, absolute, or with a trailing, doubled, "." or ".." component.
constexpr int relativePathComponentCount(std::string_view path) {
    int count = 0;
    while (true) {
        const std::string_view::size_type slash = path.find('/');
        const std::string_view component = path.substr(0, slash);
        if (component.empty() || component == "." || component == "..") {
            return -1;
        }
        ++count;
        if (slash == std::string_view::npos) {
            return count;
        }
        path.remove_prefix(slash + 1);
    }
}
static_assert(relativePathComponentCount("a") == 1 && relativePathComponentCount("a/b c/d.app") == 3 &&
              relativePathComponentCount("") == -1 && relativePathComponentCount("/a") == -1 &&
              relativePathComponentCount("a/") == -1 && relativePathComponentCount("a//b") == -1 &&
              relativePathComponentCount("a/../b") == -1 && relativePathComponentCount("./a") == -1);

// The guardian's bundle lies this many path components below the main application's bundle, one for
// each component of guardianBundleRelativePath: the guardian finds the main application by taking
// that many off its own bundle's path.
inline constexpr int guardianBundleDepth = relativePathComponentCount(guardianBundleRelativePath);
static_assert(guardianBundleDepth > 0, "guardianBundleRelativePath is a relative path in plain form");
// The guardian's executable inside its bundle (its CFBundleExecutable): what the login entry starts.
inline constexpr std::string_view guardianExecutableRelativePath = facts::guardianExecutableRelativePath;

// Start arguments of the main application.
inline constexpr std::string_view backgroundArgument = "--background";
inline constexpr std::string_view uninstallArgument = "--uninstall";

// The executable of the copy of Kiv that Remove Kiv carries, relative to its own bundle.
inline constexpr std::string_view embeddedExecutableRelativePath = facts::embeddedExecutableRelativePath;

// Where a fresh copy of the product can be had: a bare host, no scheme, no trailing slash.
inline constexpr std::string_view downloadHost = "kiv.io";

// Remove Kiv's alert when the embedded copy can't be started. U+2019 is the typographic apostrophe.
inline constexpr std::string_view removalFailedMessageText = "Couldn\u2019t open Remove Kiv";

inline std::string removalFailedInformativeText() {
    return "Download a fresh copy from " + std::string(downloadHost) + "/remove and try again.";
}

} // namespace contract
