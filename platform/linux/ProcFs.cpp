// Reads of /proc: executable links, status fields, the process list.

#include "platform/linux/ProcFs.hpp"
#include "platform/Posix.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform::linux_detail {

namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

// "/proc/<pid>/<entry>".
struct ProcessEntryName {
    ProcessEntryName(pid_t pid, const char* entry) {
        (void)std::snprintf(text, sizeof text, "/proc/%d/%s", static_cast<int>(pid), entry);
    }
    char text[48];
};

// The executable behind the exe link `link` (/proc/<pid>/exe or /proc/self/exe) into `buffer`.
std::string_view executableLink(const char* link, char (&buffer)[PATH_MAX], int& error) {
    ssize_t length = ::readlink(link, buffer, sizeof buffer);
    if (length < 0) {
        error = errno;
        return {};
    }
    error = 0;
    if (static_cast<std::size_t>(length) >= sizeof buffer || length == 0 || buffer[0] != '/') {
        // A kernel thread has no exe link; a path that does not fit, or is not absolute, is not one an
        // executable can be started from.
        error = ENAMETOOLONG;
        return {};
    }
    std::string_view target(buffer, static_cast<std::size_t>(length));
    // The kernel's mark of an executable no longer at its path. (A file really named "... (deleted)" is
    // indistinguishable here and is read as the same path without the suffix.)
    if (target.size() > deletedSuffix.size() && target.ends_with(deletedSuffix)) {
        target.remove_suffix(deletedSuffix.size());
    }
    return target;
}

std::optional<std::filesystem::path> executableAt(const char* link) {
    char buffer[PATH_MAX];
    int error = 0;
    const std::string_view target = executableLink(link, buffer, error);
    return target.empty() ? std::nullopt : std::optional<std::filesystem::path>(target);
}

// The first `size` bytes of the file at `path` (fewer when it is shorter); empty when it can't be read.
std::string_view readEntry(const char* path, char* buffer, std::size_t size) {
    posix::FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    return fd ? std::string_view(buffer, posix::readAll(fd.get(), buffer, size).count) : std::string_view();
}

// The number that ends `text`, after its last blank (trailing blanks and newlines aside).
std::optional<std::uint64_t> lastNumberOf(std::string_view text) {
    text = text.substr(0, text.find_last_not_of("\n ") + 1); // npos + 1 == 0: nothing but blanks
    const std::size_t start = text.find_last_of(' ') + 1;    // npos + 1 == 0: the whole text
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data() + start, text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::atomic<std::uint64_t> tableReads{0};

} // namespace

std::optional<std::string> readSymbolicLink(const char* path) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    return error ? std::nullopt : std::optional<std::string>(std::move(target).native());
}

std::string_view executableLinkOfProcess(pid_t pid, char (&buffer)[PATH_MAX], int& error) {
    return executableLink(ProcessEntryName(pid, "exe").text, buffer, error);
}

std::optional<std::filesystem::path> executableOfProcess(pid_t pid) {
    return executableAt(ProcessEntryName(pid, "exe").text);
}

std::optional<std::filesystem::path> executableOfSelf() {
    return executableAt("/proc/self/exe");
}

std::optional<std::string_view> statusField(std::string_view status, std::string_view name) {
    // Every field starts a line of its own; the first line is "Name:", whose value (the command name)
    // the kernel prints with newlines escaped, so no other field can be forged inside it.
    for (std::size_t line = 0; line < status.size();) {
        const std::size_t end = std::min(status.find('\n', line), status.size());
        std::string_view text = status.substr(line, end - line);
        if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == ':') {
            text.remove_prefix(name.size() + 1);
            std::size_t start = text.find_first_not_of(" \t");
            return start == std::string_view::npos ? std::string_view() : text.substr(start);
        }
        line = end + 1;
    }
    return std::nullopt;
}

std::optional<ProcessStatus> processStatus(pid_t pid) {
    // The fields read here come first; whatever lies past the buffer is not needed.
    char text[4096];
    const std::string_view status = readEntry(ProcessEntryName(pid, "status").text, text, sizeof text);
    if (status.empty()) {
        return std::nullopt;
    }
    ProcessStatus result;
    result.name = statusField(status, "Name").value_or("");
    if (std::optional<std::string_view> state = statusField(status, "State"); state && !state->empty()) {
        result.state = state->front();
    }
    if (std::optional<std::string_view> uid = statusField(status, "Uid")) {
        unsigned long value = 0;
        if (std::from_chars(uid->data(), uid->data() + uid->size(), value).ec == std::errc()) {
            result.realUser = static_cast<uid_t>(value);
        }
    }
    return result;
}

std::optional<std::string> argumentZeroOfProcess(pid_t pid) {
    char text[PATH_MAX];
    const std::string_view arguments = readEntry(ProcessEntryName(pid, "cmdline").text, text, sizeof text);
    const std::size_t end = arguments.find('\0');
    if (end == std::string_view::npos) {
        return std::nullopt; // gone, a zombie or a kernel thread, or a first argument too long to be a path
    }
    return std::string(arguments.substr(0, end));
}

std::optional<PidClock> pidClock() {
    char loadavg[128];
    const std::optional<std::uint64_t> lastPid =
        lastNumberOf(readEntry("/proc/loadavg", loadavg, sizeof loadavg));
    if (!lastPid) {
        return std::nullopt;
    }
    // The lines of every CPU and the interrupt counts come first; on a machine so large that they
    // fill the buffer, the line is not found and nothing is told.
    char text[16384];
    const std::string_view stat = readEntry("/proc/stat", text, sizeof text);
    const std::size_t line = stat.find("\nprocesses ");
    if (line == std::string_view::npos) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> forks =
        lastNumberOf(stat.substr(line + 1, stat.find('\n', line + 1) - line - 1)); // npos: to the end
    return forks ? std::optional(PidClock{static_cast<pid_t>(*lastPid), *forks}) : std::nullopt;
}

std::uint64_t processTableReadsForTesting() {
    return tableReads.load(std::memory_order_relaxed);
}

std::vector<pid_t> processIdentifiers() {
    tableReads.fetch_add(1, std::memory_order_relaxed);
    std::vector<pid_t> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir("/proc"), ::closedir); // O_CLOEXEC inside
    if (!directory) {
        return pids;
    }
    // The end, or a read error: what was read so far is the answer.
    while (const dirent* entry = ::readdir(directory.get())) {
        const char* end = entry->d_name + std::strlen(entry->d_name);
        pid_t pid = 0;
        auto [stop, error] = std::from_chars(entry->d_name, end, pid);
        if (error == std::errc() && stop == end && pid > 0) {
            pids.push_back(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

} // namespace platform::linux_detail
