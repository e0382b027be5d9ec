// /proc executable links and the bundle layout B/Contents/MacOS/<file>.

#include "platform/linux/ProcFs.hpp"

#include <cstdio>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace platform::linux_detail {

namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

std::optional<std::filesystem::path> executableAt(const char* link) {
    std::optional<std::string> target = readSymbolicLink(link);
    if (!target || target->empty() || target->front() != '/') {
        // A kernel thread has no exe link; anything not absolute is not a file location.
        return std::nullopt;
    }
    // The kernel marks an executable that is no longer at its path; the process still runs the file
    // that was there, so it counts at that path. (A file really named "... (deleted)" is
    // indistinguishable here and is read as the same path without the suffix.)
    if (target->size() > deletedSuffix.size() && std::string_view(*target).ends_with(deletedSuffix)) {
        target->resize(target->size() - deletedSuffix.size());
    }
    return std::filesystem::path(std::move(*target));
}

} // namespace

std::optional<std::string> readSymbolicLink(const char* path) {
    // readlink truncates silently: a result that fills the buffer may have been cut, so grow and retry.
    std::vector<char> buffer(256);
    while (buffer.size() <= (1u << 20)) {
        ssize_t length = ::readlink(path, buffer.data(), buffer.size());
        if (length < 0) {
            return std::nullopt;
        }
        if (static_cast<std::size_t>(length) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(length));
        }
        buffer.resize(buffer.size() * 4);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> executableOfProcess(pid_t pid) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    return executableAt(link);
}

std::optional<std::filesystem::path> executableOfSelf() {
    return executableAt("/proc/self/exe");
}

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
