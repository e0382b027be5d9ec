// Making and confirming the pidfd-backed handle of a running application.

#include "platform/linux/ProcessHandle.hpp"
#include "platform/Bundle.hpp"
#include "platform/linux/KnownBundles.hpp"

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::linux_detail {

posix::FileDescriptor openPidfd(pid_t pid, int& error) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    error = fd < 0 ? errno : 0;
    return posix::FileDescriptor(fd < 0 ? -1 : static_cast<int>(fd));
}

bool hasEnded(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = posix::retryOnInterrupt([&entry] { return ::poll(&entry, 1, 0); });
    return ready != 0; // readable: ended; an error says the descriptor no longer tells: treat as ended
}

namespace {

// Whether process `pid` has ended, for a process without a pidfd: /proc shows it a zombie or dead, or
// it is gone.
bool hasEndedByStatus(pid_t pid) {
    std::optional<ProcessStatus> status = processStatus(pid);
    return !status || status->hasEnded();
}

// Where a process whose executable can't be read (a non-dumpable one: only a privileged user reads
// its /proc/<pid>/exe) runs from, told from what any user can read: a first argument that is an
// absolute path, whose file name the command name agrees with (an exec sets the command name from the
// name of the file it was given). Nothing when these don't tell.
std::optional<std::string> placedExecutable(pid_t pid, const ProcessStatus& status) {
    std::optional<std::string> named = argumentZeroOfProcess(pid);
    if (!named || !named->starts_with('/')) {
        return std::nullopt;
    }
    constexpr std::size_t commandNameLength = 15;
    const std::string fileName = std::filesystem::path(*named).filename().native();
    if (fileName.empty() || fileName.substr(0, commandNameLength) != status.name) {
        return std::nullopt;
    }
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(*named, error);
    if (error) {
        return std::nullopt;
    }
    return std::move(resolved).native();
}

} // namespace

std::optional<RunningApplication> examine(pid_t pid, uid_t user,
                                          const std::function<bool(const std::filesystem::path&)>& accepts,
                                          bool& unexamined) {
    unexamined = false;
    char buffer[PATH_MAX];
    int error = 0;
    std::string_view executable = executableLinkOfProcess(pid, buffer, error);
    std::optional<std::string> placed;
    std::optional<ProcessStatus> status;
    if (executable.empty()) {
        if (error != EACCES && error != EPERM) {
            return std::nullopt; // a kernel thread, a zombie, or gone
        }
        // Another user's process, or one of ours that made itself non-dumpable.
        status = processStatus(pid);
        if (!status || status->realUser != user || status->hasEnded()) {
            return std::nullopt;
        }
        placed = placedExecutable(pid, *status);
        if (!placed) {
            unexamined = true; // it may run from any bundle: a possible instance
            return std::nullopt;
        }
        executable = *placed;
    }
    std::optional<std::filesystem::path> bundle = bundleOfRunningExecutable(executable);
    if (!bundle) {
        return std::nullopt;
    }
    if (!status) {
        status = processStatus(pid);
    }
    if (!status || status->realUser != user || !accepts(*bundle)) {
        return std::nullopt;
    }
    std::string seen(executable);
    int pidfdError = 0;
    posix::FileDescriptor pidfd = openPidfd(pid, pidfdError);
    if (!pidfd && pidfdError == ESRCH) {
        return std::nullopt;
    }
    // The recycling check (see the header), and a process that ended meanwhile. Without a pidfd
    // (ENOSYS, or EMFILE when the descriptor table is full) the process is still listed, with the
    // kill(2) fallback; it is not remembered, since nothing could confirm it later.
    if (placed) {
        const std::optional<ProcessStatus> again = processStatus(pid);
        if (!again || again->realUser != user || placedExecutable(pid, *again) != placed) {
            return std::nullopt;
        }
    } else if (executableLinkOfProcess(pid, buffer, error) != seen) {
        return std::nullopt;
    }
    if (pidfd ? hasEnded(pidfd.get()) : hasEndedByStatus(pid)) {
        return std::nullopt;
    }
    return RunningApplication(pid, std::move(*bundle),
                              std::make_shared<RunningApplication::Handle>(RunningApplication::Handle{
                                  std::move(pidfd), std::move(seen), std::nullopt}));
}

bool mayHaveLeftAProcessAt(const RunningApplication& application, std::string_view bundle) {
    // A crash loop's launch forks two processes; a busy machine many more in a tick.
    constexpr pid_t maximumIdentifiersLookedThrough = 512;
    const RunningApplication::Handle* handle = application.handle().get();
    if (handle == nullptr || !handle->startedAfter) {
        return true;
    }
    const PidClock& then = *handle->startedAfter;
    const std::optional<PidClock> now = pidClock();
    if (!now || now->forks < then.forks || now->forks - then.forks > maximumIdentifiersLookedThrough ||
        now->lastPid < then.lastPid || now->lastPid - then.lastPid > maximumIdentifiersLookedThrough) {
        return true;
    }
    const uid_t user = ::getuid();
    const std::function<bool(const std::filesystem::path&)> fromBundle =
        [bundle](const std::filesystem::path& candidate) {
            return isAtStandardizedLocation(candidate, bundle);
        };
    for (pid_t pid = then.lastPid + 1; pid <= now->lastPid; ++pid) {
        bool unexamined = false;
        if (examine(pid, user, fromBundle, unexamined) || unexamined) {
            return true;
        }
    }
    return false;
}

bool stillRuns(const RunningApplication& application) {
    const RunningApplication::Handle& handle = *application.handle();
    if (hasEnded(handle.pidfd.get())) {
        return false;
    }
    char buffer[PATH_MAX];
    int error = 0;
    std::string_view executable = executableLinkOfProcess(application.processIdentifier(), buffer, error);
    if (!executable.empty() && executable != handle.executable.native()) {
        return false; // exec'd into another program
    }
    // An executable that can't be read any more, because the thread-group leader has exited while
    // other threads run or the process has made itself non-dumpable, does not disprove that it runs:
    // the pidfd says it lives.
    return !executable.empty() || error == EACCES || error == EPERM || error == ENOENT;
}

} // namespace platform::linux_detail
