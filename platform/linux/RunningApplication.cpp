// Running applications on Linux: a scan of /proc, and SIGKILL through a pidfd.
//
// A scan reads one symbolic link per process (/proc/<pid>/exe) and looks further only at processes
// whose executable lies inside a bundle: their Info.plist comes from the cache (InfoPlist.cpp), so the
// cost of a scan is about one readlink per process. The process table changes under the scan; every
// step tolerates a process that has just gone (the read fails and the process is skipped).
//
// Process-identifier recycling: the pid read from /proc may belong to a different process by the time
// a pidfd is taken. So the pidfd is taken first and the executable is read again afterwards: if the
// link still shows the same executable, the pidfd names a process that runs it (the one listed, or in
// the worst case another instance of the same application, which is still a correct answer). From
// then on every signal goes through the pidfd and can only reach that process.

#include "platform/RunningApplication.hpp"
#include "platform/linux/ExecutablePaths.hpp"
#include "platform/linux/FileDescriptor.hpp"
#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/ProcessHandle.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace linux_detail {

FileDescriptor openPidfd(pid_t pid, int& error) {
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        error = errno;
        return FileDescriptor();
    }
    error = 0;
    return FileDescriptor(static_cast<int>(fd));
}

} // namespace linux_detail

namespace {

using linux_detail::FileDescriptor;

// The numeric entries of /proc (one per process, threads are not listed there), ascending.
std::vector<pid_t> processIdentifiers() {
    std::vector<pid_t> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir("/proc"), ::closedir); // O_CLOEXEC inside
    if (!directory) {
        return pids;
    }
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            break; // the end, or a read error: what was read so far is the answer
        }
        std::string_view name(entry->d_name);
        pid_t pid = 0;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error == std::errc() && end == name.data() + name.size() && pid > 0) {
            pids.push_back(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Whether /proc/<pid>/stat shows a process that has ended (zombie or dead) or is gone. The state is
// the field after the command name, which is in parentheses and may itself hold ") ", hence the
// search for the last ')'.
bool hasEnded(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return true;
    }
    char line[1024];
    ssize_t length = 0;
    do {
        length = ::read(fd.get(), line, sizeof line);
    } while (length < 0 && errno == EINTR);
    if (length <= 0) {
        return true;
    }
    std::string_view text(line, static_cast<std::size_t>(length));
    std::size_t close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) {
        return true;
    }
    char state = text[close + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

std::vector<RunningApplication> scanAll(std::string_view bundleIdentifier) {
    std::vector<RunningApplication> applications;
    if (bundleIdentifier.empty()) {
        return applications; // a bundle without an identifier names no identifier, not the empty one
    }
    for (pid_t pid : processIdentifiers()) {
        // Unreadable (another user's process, a kernel thread), vanished, or a zombie: skipped.
        std::optional<std::filesystem::path> executable = linux_detail::executableOfProcess(pid);
        if (!executable) {
            continue;
        }
        std::optional<std::filesystem::path> bundle = linux_detail::bundleOfExecutable(*executable);
        if (!bundle) {
            continue;
        }
        std::optional<linux_detail::BundleInfo> info = linux_detail::bundleInfo(*bundle);
        if (!info || info->identifier != bundleIdentifier) {
            continue;
        }
        int error = 0;
        FileDescriptor pidfd = linux_detail::openPidfd(pid, error);
        if (!pidfd && error == ESRCH) {
            continue;
        }
        // Any other failure (ENOSYS, or EMFILE when the descriptor table is full) still lists the
        // process, with the kill(2) fallback. The re-read below closes the recycling window for the
        // pidfd; for the fallback it is the best that can be done.
        std::optional<std::filesystem::path> again = linux_detail::executableOfProcess(pid);
        if (!again || *again != *executable || hasEnded(pid)) {
            continue;
        }
        auto handle = std::make_shared<RunningApplication::Handle>();
        handle->pidfd = std::move(pidfd);
        handle->executable = std::move(*executable);
        applications.emplace_back(static_cast<std::int32_t>(pid), std::move(*bundle), std::move(handle));
    }
    return applications;
}

} // namespace

RunningApplicationList RunningApplication::runningApplications(std::string_view bundleIdentifier) {
    auto all = std::make_shared<std::vector<RunningApplication>>(scanAll(bundleIdentifier));
    return RunningApplicationList([all, next = std::size_t{0}]() mutable -> std::optional<RunningApplication> {
        if (next == all->size()) {
            return std::nullopt;
        }
        return std::move((*all)[next++]);
    });
}

bool RunningApplication::forceTerminate() const {
    if (!handle_) {
        return false; // nothing ties this value to a process
    }
    if (handle_->pidfd) {
        if (::syscall(SYS_pidfd_send_signal, handle_->pidfd.get(), SIGKILL, nullptr, 0) == 0) {
            return true;
        }
        if (errno != ENOSYS) {
            return false; // ESRCH: the process has ended; its identifier may belong to another by now
        }
    }
    // No pidfd: kill(2) by identifier, only while the identifier still runs the listed executable.
    std::optional<std::filesystem::path> executable =
        linux_detail::executableOfProcess(static_cast<pid_t>(processIdentifier_));
    if (!executable || *executable != handle_->executable) {
        return false;
    }
    return ::kill(static_cast<pid_t>(processIdentifier_), SIGKILL) == 0;
}

} // namespace platform
