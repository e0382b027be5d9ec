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
// This file is the listing's policy alone: in which order applications are produced and which count.
// The /proc reads are in ProcFs.cpp, the pidfd checks in ProcessHandle.cpp, the remembered bundles and
// processes in KnownApplications.cpp.

#include "platform/RunningApplication.hpp"
#include "platform/Bundle.hpp"
#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/KnownApplications.hpp"
#include "platform/linux/ProcFs.hpp"
#include "platform/linux/ProcessHandle.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

using linux_detail::KnownProcess;
using linux_detail::processIdentifiers;

// Whether the bundle at `bundle` names `bundleIdentifier` now (its Info.plist from the cache).
bool bundleNames(const std::filesystem::path& bundle, std::string_view bundleIdentifier) {
    std::optional<linux_detail::BundleInfo> info = linux_detail::bundleInfo(bundle);
    return info && info->identifier == bundleIdentifier;
}

bool stillHolds(const KnownProcess& process, std::string_view bundleIdentifier) {
    return linux_detail::stillRuns(process) && bundleNames(process.bundle, bundleIdentifier);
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
                linux_detail::examine(pid, user_, [this](const std::filesystem::path& bundle) {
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
    // The Info.plists that the walk finds new or changed are parsed with one load of libplist.
    linux_detail::InfoPlistBurst parsing_;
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
        std::string_view executable = linux_detail::executableLinkOfProcess(pid, buffer, error);
        if (executable.empty()) {
            continue;
        }
        std::optional<std::filesystem::path> bundle = linux_detail::bundleOfRunningExecutable(executable);
        if (!bundle || !isWanted(*bundle)) {
            continue;
        }
        std::optional<linux_detail::ProcessStatus> status = linux_detail::processStatus(pid);
        if (status && status->realUser == user && !status->hasEnded()) {
            found.push_back(pid);
        }
    }
    return found;
}

bool RunningApplication::isStopped() const {
    const std::optional<linux_detail::ProcessStatus> status =
        linux_detail::processStatus(static_cast<pid_t>(processIdentifier_));
    // "T" stopped by a signal, "t" stopped by a tracer.
    const bool stopped = status && status->state && (*status->state == 'T' || *status->state == 't');
    // Read by identifier: it speaks of the listed process only while the handle says that one lives.
    return stopped && !(handle_ && handle_->pidfd && linux_detail::hasEnded(handle_->pidfd.get()));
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
    std::string_view executable =
        linux_detail::executableLinkOfProcess(static_cast<pid_t>(processIdentifier_), buffer, error);
    if (executable.empty() || executable != handle_->executable.native()) {
        return false;
    }
    return ::kill(static_cast<pid_t>(processIdentifier_), SIGKILL) == 0;
}

} // namespace platform
