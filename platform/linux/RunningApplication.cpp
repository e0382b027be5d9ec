// Running applications on Linux: known processes confirmed through their pidfds, a scan of /proc for
// the rest, and SIGKILL through a pidfd. The process table changes under a listing: every step skips a
// process that has just gone.
//
// This file is the listing's policy alone (and a launch's look at its bundle, RunningFromBundle.hpp):
// which order and which processes count. The /proc reads are in ProcFs.cpp, the pidfd checks in
// ProcessHandle.cpp, the remembered processes and bundles in Known*.cpp, the exec watch in
// ExecWatch.cpp.

#include "platform/RunningApplication.hpp"
#include "platform/Bundle.hpp"
#include "platform/linux/ExecWatch.hpp"
#include "platform/linux/InfoPlist.hpp"
#include "platform/linux/KnownApplications.hpp"
#include "platform/linux/KnownBundles.hpp"
#include "platform/linux/ProcFs.hpp"
#include "platform/linux/ProcessHandle.hpp"
#include "platform/linux/RunningFromBundle.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

using linux_detail::processIdentifiers;

// The walk of one listing: the known processes first, then a scan for the rest. A walk for one
// location looks at nothing elsewhere: the known processes of other locations are not confirmed, the
// ones found there by the scan are passed over before a pidfd is taken, and while the exec watch says
// that nothing has started running from there since a scan found nothing, there is no scan. A walk
// with an empty identifier (a launch's look at its bundle) takes a process from its location whatever
// identifier its bundle names, and remembers none.
class ListingWalk {
  public:
    ListingWalk(std::string_view bundleIdentifier, std::optional<std::string> location)
        : bundleIdentifier_(bundleIdentifier), location_(std::move(location)),
          known_(linux_detail::knownProcesses(bundleIdentifier, location_)) {}

    std::optional<RunningApplication> next() {
        while (nextKnown_ < known_.size()) {
            auto& [identifier, process] = known_[nextKnown_++];
            const bool runs = linux_detail::stillRuns(process);
            if (runs && hasIdentifier(*process.bundleURL())) {
                produced_.push_back(process.processIdentifier()); // the scan does not produce it again
                return std::move(process);
            }
            // One that still runs from there is untracked from now on, and one that ended may have left
            // a child behind that runs on without an exec: either makes the next look from there scan.
            linux_detail::forgetProcess(identifier, process);
            if (runs || linux_detail::mayHaveLeftAProcessAt(process, process.bundleURL()->native())) {
                linux_detail::forgetNoExecs();
            }
        }
        if (!scanned_) {
            scanned_ = true;
            known_.clear();
            if (location_) {
                look_ = linux_detail::lookForExecs(std::filesystem::path(*location_));
                if (!look_.scanNeeded) {
                    return std::nullopt;
                }
            }
            user_ = ::getuid(); // asked only when there is a scan: a walk that stops early makes no call
            scan_ = processIdentifiers();
        }
        while (nextScanned_ < scan_.size()) {
            pid_t pid = scan_[nextScanned_++];
            if (std::find(produced_.begin(), produced_.end(), pid) != produced_.end()) {
                continue;
            }
            bool unexamined = false;
            std::optional<RunningApplication> found = linux_detail::examine(
                pid, user_,
                [this](const std::filesystem::path& bundle) {
                    if (location_ && !isAtStandardizedLocation(bundle, *location_)) {
                        return false;
                    }
                    foundFromLocation_ = true; // told to the exec watch by a walk for one location
                    return hasIdentifier(bundle);
                },
                unexamined);
            // A process of the user that could not be examined may run from there: not "nothing".
            foundFromLocation_ = foundFromLocation_ || unexamined;
            if (!found) {
                continue;
            }
            if (!bundleIdentifier_.empty() && found->handle()->pidfd) {
                linux_detail::rememberProcess(bundleIdentifier_, *found);
            }
            return found;
        }
        if (location_) { // the end: the list does not ask again
            linux_detail::scanEnded(look_, foundFromLocation_);
        }
        return std::nullopt;
    }

  private:
    bool hasIdentifier(const std::filesystem::path& bundle) const {
        return bundleIdentifier_.empty() || linux_detail::bundleHasIdentifier(bundle, bundleIdentifier_);
    }

    // The Info.plists that the walk finds new or changed are parsed with one load of libplist.
    linux_detail::InfoPlistBurst parsing_;
    std::string bundleIdentifier_;
    std::optional<std::string> location_; // standardized; text only, since no step needs its components
    uid_t user_ = 0;
    std::vector<linux_detail::KnownProcess> known_;
    std::size_t nextKnown_ = 0;
    std::vector<pid_t> produced_;
    bool scanned_ = false;
    linux_detail::ExecWatchLook look_;
    bool foundFromLocation_ = false;
    std::vector<pid_t> scan_;
    std::size_t nextScanned_ = 0;
};

RunningApplicationList listing(std::string_view bundleIdentifier, std::optional<std::string> location) {
    if (bundleIdentifier.empty()) {
        return RunningApplicationList(); // a bundle without an identifier names no identifier
    }
    auto walk = std::make_shared<ListingWalk>(bundleIdentifier, std::move(location));
    return RunningApplicationList([walk] { return walk->next(); });
}

} // namespace

std::optional<RunningApplication>
linux_detail::runningProcessFromBundle(const std::filesystem::path& bundle) {
    return ListingWalk({}, bundle.native()).next();
}

RunningApplicationList RunningApplication::runningApplications(std::string_view bundleIdentifier) {
    return listing(bundleIdentifier, std::nullopt);
}

RunningApplicationList RunningApplication::runningApplications(std::string_view bundleIdentifier,
                                                               const std::filesystem::path& bundleURL) {
    // Standardized once, as text: a location that is standardized already (the guardian's own) is
    // not taken apart into components for it.
    return listing(bundleIdentifier, isStandardizedFileURL(bundleURL)
                                         ? bundleURL.native()
                                         : standardizedFileURL(bundleURL).native());
}

std::vector<std::int32_t> RunningApplication::processesInBundle(const std::filesystem::path& bundleURL) {
    std::vector<std::int32_t> found;
    const std::filesystem::path wanted = standardizedFileURL(bundleURL);
    // The same bundle under another spelling (a symbolic link on the way) is the same directory.
    const auto isWanted = [&](const std::filesystem::path& bundle) {
        std::error_code error;
        return standardizedFileURL(bundle) == wanted || std::filesystem::equivalent(bundle, wanted, error);
    };
    const uid_t user = ::getuid();
    for (pid_t pid : processIdentifiers()) {
        char buffer[PATH_MAX];
        int error = 0;
        // An exe link that can't be read reads empty, which lies in no bundle.
        std::optional<std::filesystem::path> bundle = linux_detail::bundleOfRunningExecutable(
            linux_detail::executableLinkOfProcess(pid, buffer, error));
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
    const std::string_view executable =
        linux_detail::executableLinkOfProcess(static_cast<pid_t>(processIdentifier_), buffer, error);
    return !executable.empty() && executable == handle_->executable.native() &&
           ::kill(static_cast<pid_t>(processIdentifier_), SIGKILL) == 0;
}

} // namespace platform
