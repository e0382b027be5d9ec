// Running applications on Linux: known processes confirmed through their pidfds, a scan of /proc for
// the rest, and SIGKILL through a pidfd.
//
// The cost of a listing. A caller looking for one application normally finds it among the known
// processes: confirming one costs a poll of its pidfd, one readlink of /proc/<pid>/exe and a stat of
// its bundle's Info.plist (whose parsed contents are cached), whatever the number of processes on the
// machine. Only a walk that goes past every known process scans /proc. The scan reads one symbolic
// link per process into a buffer on the stack and looks further only at processes whose executable
// lies in a bundle (or is the resolved executable of a bundle the workspace knows), so that an entry
// that is not an application costs no allocation and no file.
//
// The process table changes under a listing; every step tolerates a process that has just gone (the
// read fails and the process is skipped).
//
// Process-identifier recycling: the pid read from /proc may belong to a different process by the time
// a pidfd is taken. So the pidfd is taken first and the executable is read again afterwards: if the
// link still shows the same executable, the pidfd names a process that runs it (the one listed, or in
// the worst case another instance of the same application, which is still a correct answer). From
// then on every signal and every confirmation goes through the pidfd and can only concern that
// process.

#include "platform/RunningApplication.hpp"
#include "platform/Bundle.hpp"
#include "platform/linux/ExecutablePaths.hpp"
#include "platform/linux/FileDescriptor.hpp"
#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/KnownApplications.hpp"
#include "platform/linux/ProcessHandle.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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

// ---- Known bundles and processes -------------------------------------------------------------------

namespace {

struct KnownBundles {
    std::mutex mutex;
    // Resolved executable location -> bundle; std::less<> finds a string_view without a copy.
    std::map<std::string, std::filesystem::path, std::less<>> byExecutable;
    std::atomic<bool> empty{true};
};

KnownBundles& knownBundles() {
    static KnownBundles* bundles = new KnownBundles; // never destroyed: used until the last thread ends
    return *bundles;
}

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct KnownProcessTable {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::shared_ptr<const KnownProcess>>, StringHash,
                       std::equal_to<>>
        byIdentifier;
};

KnownProcessTable& knownProcessTable() {
    static KnownProcessTable* table = new KnownProcessTable; // never destroyed, as above
    return *table;
}

} // namespace

void rememberBundle(const std::filesystem::path& bundle, const std::string& executableName) {
    std::error_code error;
    std::filesystem::path resolved =
        std::filesystem::weakly_canonical(bundle / "Contents" / "MacOS" / executableName, error);
    if (error || !resolved.is_absolute()) {
        return;
    }
    std::optional<std::filesystem::path> lexical = bundleOfExecutable(resolved);
    if (lexical && *lexical == bundle) {
        return; // the executable lies inside the bundle: a scan finds it there
    }
    KnownBundles& bundles = knownBundles();
    std::lock_guard lock(bundles.mutex);
    bundles.byExecutable.insert_or_assign(resolved.native(), bundle);
    bundles.empty.store(false, std::memory_order_relaxed);
}

std::optional<std::filesystem::path> knownBundleOfExecutable(std::string_view executable) {
    KnownBundles& bundles = knownBundles();
    if (bundles.empty.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    std::lock_guard lock(bundles.mutex);
    auto found = bundles.byExecutable.find(executable);
    if (found == bundles.byExecutable.end()) {
        return std::nullopt;
    }
    return found->second;
}

void rememberProcess(const std::string& bundleIdentifier, KnownProcess process) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    auto& processes = table.byIdentifier[bundleIdentifier];
    for (const auto& known : processes) {
        if (known->processIdentifier == process.processIdentifier) {
            return;
        }
    }
    processes.push_back(std::make_shared<const KnownProcess>(std::move(process)));
}

std::vector<std::shared_ptr<const KnownProcess>> knownProcesses(std::string_view bundleIdentifier) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    auto found = table.byIdentifier.find(bundleIdentifier);
    if (found == table.byIdentifier.end()) {
        return {};
    }
    return found->second;
}

void forgetProcess(std::string_view bundleIdentifier, const std::shared_ptr<const KnownProcess>& process) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    auto found = table.byIdentifier.find(bundleIdentifier);
    if (found == table.byIdentifier.end()) {
        return;
    }
    std::erase(found->second, process);
    if (found->second.empty()) {
        table.byIdentifier.erase(found);
    }
}

std::vector<std::pair<std::string, std::shared_ptr<const KnownProcess>>>
knownProcessesFromBundle(const std::filesystem::path& bundle) {
    KnownProcessTable& table = knownProcessTable();
    std::lock_guard lock(table.mutex);
    std::vector<std::pair<std::string, std::shared_ptr<const KnownProcess>>> found;
    for (const auto& [identifier, processes] : table.byIdentifier) {
        for (const auto& process : processes) {
            if (standardizedFileURL(process->bundle) == bundle) {
                found.emplace_back(identifier, process);
            }
        }
    }
    return found;
}

void forgetEverything() {
    {
        KnownProcessTable& table = knownProcessTable();
        std::lock_guard lock(table.mutex);
        table.byIdentifier.clear();
    }
    KnownBundles& bundles = knownBundles();
    std::lock_guard lock(bundles.mutex);
    bundles.byExecutable.clear();
    bundles.empty.store(true, std::memory_order_relaxed);
}

} // namespace linux_detail

namespace {

using linux_detail::FileDescriptor;
using linux_detail::KnownProcess;

constexpr std::string_view deletedSuffix = " (deleted)";

// The executable of process `pid` as /proc/<pid>/exe shows it, read into `buffer` (no allocation):
// absolute, without the kernel's " (deleted)" mark (an executable replaced on disk still counts at
// its path). Empty when the link can't be read (gone, a zombie, a kernel thread, another user's
// process) or does not fit; then `error` holds the reason.
std::string_view readExecutableLink(pid_t pid, char (&buffer)[PATH_MAX], int& error) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    ssize_t length = ::readlink(link, buffer, sizeof buffer);
    if (length < 0) {
        error = errno;
        return {};
    }
    error = 0;
    if (static_cast<std::size_t>(length) >= sizeof buffer || length == 0 || buffer[0] != '/') {
        error = ENAMETOOLONG; // a path that does not fit is not one an executable can be started from
        return {};
    }
    std::string_view target(buffer, static_cast<std::size_t>(length));
    if (target.size() > deletedSuffix.size() && target.ends_with(deletedSuffix)) {
        target.remove_suffix(deletedSuffix.size());
    }
    return target;
}

// Whether the process behind `pidfd` has ended: all its threads have exited (a thread-group leader
// that has called pthread_exit while other threads run has not), whether or not it has been reaped.
bool hasEnded(int pidfd) {
    pollfd entry{pidfd, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready != 0; // readable: ended; an error says the descriptor no longer tells: treat as ended
}

// The same for a process without a pidfd: /proc/<pid>/stat shows it a zombie or dead, or it is gone.
// The state is the field after the command name, which is in parentheses and may itself hold ") ",
// hence the search for the last ')'.
bool hasEndedByStat(pid_t pid) {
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

// The real user id of process `pid` (the first field of the "Uid:" line of /proc/<pid>/status), read
// into a buffer on the stack.
std::optional<uid_t> realUserOf(pid_t pid) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    char text[4096];
    std::size_t filled = 0;
    while (filled < sizeof text) {
        ssize_t count = ::read(fd.get(), text + filled, sizeof text - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    std::string_view status(text, filled);
    constexpr std::string_view key = "\nUid:";
    std::size_t at = status.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t start = status.find_first_not_of(" \t", at + key.size());
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    unsigned long value = 0;
    auto [end, error] = std::from_chars(status.data() + start, status.data() + status.size(), value);
    if (error != std::errc() || end == status.data() + start) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

// The numeric entries of /proc (one per process; threads are not listed there), ascending. One
// allocation for the whole list, sized from the previous scan.
std::vector<pid_t> processIdentifiers() {
    static std::atomic<std::size_t> lastCount{256};
    std::vector<pid_t> pids;
    pids.reserve(lastCount.load(std::memory_order_relaxed) + 64);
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
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') {
            continue;
        }
        pid_t pid = 0;
        const char* end = name + std::strlen(name);
        auto [stop, error] = std::from_chars(name, end, pid);
        if (error == std::errc() && stop == end && pid > 0) {
            pids.push_back(pid);
        }
    }
    std::sort(pids.begin(), pids.end());
    lastCount.store(pids.size(), std::memory_order_relaxed);
    return pids;
}

// Whether the bundle at `bundle` names `bundleIdentifier` now (its Info.plist from the cache).
bool bundleNames(const std::filesystem::path& bundle, std::string_view bundleIdentifier) {
    std::optional<linux_detail::BundleInfo> info = linux_detail::bundleInfo(bundle);
    return info && info->identifier == bundleIdentifier;
}

// A known process, still as it was known: not ended, running the executable it was seen with (an
// executable that can't be read any more, because the thread-group leader has exited while other
// threads run or the process has made itself non-dumpable, does not disprove that: the pidfd says it
// lives), and its bundle still naming the identifier.
bool stillRuns(const KnownProcess& process) {
    if (hasEnded(process.handle->pidfd.get())) {
        return false;
    }
    char buffer[PATH_MAX];
    int error = 0;
    std::string_view executable = readExecutableLink(process.processIdentifier, buffer, error);
    if (!executable.empty() && executable != process.handle->executable.native()) {
        return false; // exec'd into another program
    }
    return !executable.empty() || error == EACCES || error == EPERM || error == ENOENT;
}

bool stillHolds(const KnownProcess& process, std::string_view bundleIdentifier) {
    return stillRuns(process) && bundleNames(process.bundle, bundleIdentifier);
}

// Looks at process `pid` during a scan; an application belonging to the calling user whose bundle
// `accepts` takes, with a pidfd taken, or nothing.
template <typename Accept> std::optional<KnownProcess> examine(pid_t pid, uid_t user, const Accept& accepts) {
    char buffer[PATH_MAX];
    int error = 0;
    std::string_view executable = readExecutableLink(pid, buffer, error);
    if (executable.empty()) {
        return std::nullopt; // another user's process, a kernel thread, a zombie, or gone
    }
    // Most processes lie in no bundle: they leave here without an allocation.
    std::optional<std::filesystem::path> bundle = linux_detail::knownBundleOfExecutable(executable);
    if (!bundle) {
        if (executable.find("/Contents/MacOS/") == std::string_view::npos) {
            return std::nullopt;
        }
        bundle = linux_detail::bundleOfExecutable(std::filesystem::path(executable));
        if (!bundle) {
            return std::nullopt;
        }
    }
    std::optional<uid_t> owner = realUserOf(pid);
    if (!owner || *owner != user) {
        return std::nullopt;
    }
    if (!accepts(*bundle)) {
        return std::nullopt;
    }
    std::string seen(executable);
    int pidfdError = 0;
    FileDescriptor pidfd = linux_detail::openPidfd(pid, pidfdError);
    if (!pidfd && pidfdError == ESRCH) {
        return std::nullopt;
    }
    // The recycling check (see the top of the file), and a process that ended meanwhile. Without a
    // pidfd (ENOSYS, or EMFILE when the descriptor table is full) the process is still listed, with
    // the kill(2) fallback; it is not remembered, since nothing could confirm it later.
    std::string_view again = readExecutableLink(pid, buffer, error);
    if (again != seen || (pidfd ? hasEnded(pidfd.get()) : hasEndedByStat(pid))) {
        return std::nullopt;
    }
    auto handle = std::make_shared<RunningApplication::Handle>();
    handle->pidfd = std::move(pidfd);
    handle->executable = std::move(seen);
    return KnownProcess{pid, std::move(*bundle), std::move(handle)};
}

// The walk of one listing: the known processes first, then a scan for the rest.
class ListingWalk {
  public:
    explicit ListingWalk(std::string_view bundleIdentifier)
        : bundleIdentifier_(bundleIdentifier), known_(linux_detail::knownProcesses(bundleIdentifier)) {}

    std::optional<RunningApplication> next() {
        while (nextKnown_ < known_.size()) {
            const std::shared_ptr<const KnownProcess>& process = known_[nextKnown_++];
            if (!stillHolds(*process, bundleIdentifier_)) {
                linux_detail::forgetProcess(bundleIdentifier_, process);
                continue;
            }
            produced_.push_back(process->processIdentifier);
            return RunningApplication(process->processIdentifier, process->bundle, process->handle);
        }
        if (!scanned_) {
            scanned_ = true;
            user_ = ::getuid(); // asked only when there is a scan: a walk that stops early makes no call
            scan_ = processIdentifiers();
            known_.clear();
        }
        while (nextScanned_ < scan_.size()) {
            pid_t pid = scan_[nextScanned_++];
            if (std::find(produced_.begin(), produced_.end(), pid) != produced_.end()) {
                continue;
            }
            std::optional<KnownProcess> found =
                examine(pid, user_, [this](const std::filesystem::path& bundle) {
                    return bundleNames(bundle, bundleIdentifier_);
                });
            if (!found) {
                continue;
            }
            RunningApplication application(found->processIdentifier, found->bundle, found->handle);
            if (found->handle->pidfd) {
                linux_detail::rememberProcess(bundleIdentifier_, std::move(*found));
            }
            return application;
        }
        return std::nullopt;
    }

  private:
    std::string bundleIdentifier_;
    uid_t user_ = 0;
    std::vector<std::shared_ptr<const KnownProcess>> known_;
    std::size_t nextKnown_ = 0;
    std::vector<pid_t> produced_;
    bool scanned_ = false;
    std::vector<pid_t> scan_;
    std::size_t nextScanned_ = 0;
};

} // namespace

namespace linux_detail {

std::optional<KnownProcess> runningProcessFromBundle(const std::filesystem::path& bundle) {
    for (const auto& [identifier, process] : knownProcessesFromBundle(bundle)) {
        if (stillRuns(*process)) {
            return *process;
        }
        forgetProcess(identifier, process);
    }
    uid_t user = ::getuid();
    for (pid_t pid : processIdentifiers()) {
        std::optional<KnownProcess> found = examine(pid, user, [&](const std::filesystem::path& candidate) {
            return standardizedFileURL(candidate) == bundle;
        });
        if (found) {
            return found;
        }
    }
    return std::nullopt;
}

} // namespace linux_detail

RunningApplicationList RunningApplication::runningApplications(std::string_view bundleIdentifier) {
    if (bundleIdentifier.empty()) {
        return RunningApplicationList(); // a bundle without an identifier names no identifier
    }
    auto walk = std::make_shared<ListingWalk>(bundleIdentifier);
    return RunningApplicationList([walk] { return walk->next(); });
}

std::vector<std::int32_t> RunningApplication::processesInBundle(const std::filesystem::path& bundleURL) {
    std::vector<std::int32_t> found;
    const std::filesystem::path wanted = standardizedFileURL(bundleURL);
    struct stat wantedStatus {};
    const bool wantedExists = ::stat(wanted.c_str(), &wantedStatus) == 0;
    // The same bundle under another spelling (a symbolic link on the way) is the same directory.
    const auto isWanted = [&](const std::filesystem::path& bundle) {
        if (standardizedFileURL(bundle) == wanted) {
            return true;
        }
        struct stat status {};
        return wantedExists && ::stat(bundle.c_str(), &status) == 0 && status.st_dev == wantedStatus.st_dev &&
               status.st_ino == wantedStatus.st_ino;
    };
    const uid_t user = ::getuid();
    for (pid_t pid : processIdentifiers()) {
        char buffer[PATH_MAX];
        int error = 0;
        std::string_view executable = readExecutableLink(pid, buffer, error);
        if (executable.empty()) {
            continue;
        }
        std::optional<std::filesystem::path> bundle = linux_detail::knownBundleOfExecutable(executable);
        if (!bundle) {
            bundle = linux_detail::bundleOfExecutable(std::filesystem::path(executable));
        }
        if (!bundle || !isWanted(*bundle)) {
            continue;
        }
        std::optional<uid_t> owner = realUserOf(pid);
        if (owner && *owner == user && !hasEndedByStat(pid)) {
            found.push_back(pid);
        }
    }
    return found;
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
    char buffer[PATH_MAX];
    int error = 0;
    std::string_view executable = readExecutableLink(static_cast<pid_t>(processIdentifier_), buffer, error);
    if (executable.empty() || executable != handle_->executable.native()) {
        return false;
    }
    return ::kill(static_cast<pid_t>(processIdentifier_), SIGKILL) == 0;
}

} // namespace platform
