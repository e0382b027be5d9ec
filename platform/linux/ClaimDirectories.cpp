// The directories of the one-instance claim (why these: SoleInstanceClaim.cpp), the locking of its files
// and the sweep of stale names.

#include "platform/linux/ClaimDirectories.hpp"

#include "platform/FileManager.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform::linux_detail {

using posix::FileDescriptor;

namespace {

constexpr std::string_view sharedDirectoryPrefix = "/dev/shm/io.kiv-";
constexpr std::string_view homeClaimsDirectory = "Library/Application Support/Kiv/Claims";

// "io.kiv.<prefix>-<16 hex digits>", the claims' lock files; nothing else is ever touched.
bool isLockName(std::string_view name) {
    constexpr std::string_view ours = "io.kiv.";
    constexpr std::size_t hashLength = 16;
    return name.starts_with(ours) && name.size() >= ours.size() + 1 + hashLength + 1 &&
           name[name.size() - hashLength - 1] == '-' &&
           name.find_first_not_of("0123456789abcdef", name.size() - hashLength) == std::string_view::npos;
}

// flock(2) of `descriptor` without waiting; true when it is taken.
bool flockNow(int descriptor, int operation) {
    return posix::retryOnInterrupt([&] { return ::flock(descriptor, operation | LOCK_NB); }) == 0;
}

// Releases the flock of `directory`, unless that is -1, as it goes out of scope.
struct DirectoryFlock {
    int directory = -1;
    ~DirectoryFlock() {
        if (directory >= 0) {
            (void)::flock(directory, LOCK_UN);
        }
    }
};

// lockClaimFile() without the wait, creating the file only when `create` says so; nothing when the
// name went elsewhere while the file was being locked (removed by its holder or a sweeper).
std::optional<LockedFile> lockFile(int directory, const std::string& name, uid_t user, bool create) {
    FileDescriptor opened(::openat(directory, name.c_str(),
                                   O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0),
                                   S_IRUSR | S_IWUSR));
    struct stat status {};
    if (!opened || ::fstat(opened.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != user) {
        return LockedFile{};
    }
    if (!flockNow(opened.get(), LOCK_EX)) {
        return LockedFile{errno == EWOULDBLOCK ? LockOutcome::refused : LockOutcome::unavailable, {}, {}};
    }
    if (!leadsTo(directory, name, FileId::of(status))) {
        return std::nullopt;
    }
    return LockedFile{LockOutcome::claimed, std::move(opened), FileId::of(status)};
}

// A claimant sweeping stale names locks other bundles' files for the moment it takes to see whether
// anyone holds them, and does so only while it holds the directory's own flock exclusively. A claimant
// holds that flock shared while it tries its file, so a lock it finds held then is another instance's,
// never a sweeper's probe. A sweep under way is waited out for pauses of 1, 2, 4 ... 32 ms, each
// followed by a look (63 ms in all: a sweep takes microseconds); a sweeper stopped in the middle is
// then passed by.
constexpr int longestSweepPauseMilliseconds = 32;

// The directory, its flock taken shared; -1 when a sweep would not let go in time or the file system
// has no flock for directories.
int sharedUnlessSwept(int directory) {
    for (int pause = 1;; pause *= 2) {
        if (flockNow(directory, LOCK_SH)) {
            return directory;
        }
        if (errno != EWOULDBLOCK || pause > longestSweepPauseMilliseconds) {
            return -1;
        }
        const timespec wait{0, pause * 1'000'000L};
        (void)::nanosleep(&wait, nullptr); // woken early by a signal: one more look, sooner
    }
}

} // namespace

bool leadsTo(int directory, const std::string& name, FileId file) {
    struct stat named {};
    return ::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && FileId::of(named) == file;
}

std::vector<std::string> claimCandidatePaths(uid_t user) {
    std::vector<std::string> candidates;
    if (const char* runtime = ::secure_getenv("XDG_RUNTIME_DIR")) {
        candidates.emplace_back(runtime);
    }
    candidates.push_back("/run/user/" + std::to_string(user));
    candidates.push_back(std::string(sharedDirectoryPrefix) + std::to_string(user));
    candidates.push_back((FileManager::homeDirectoryForCurrentUser() / homeClaimsDirectory).string());
    std::erase_if(candidates, [](const std::string& path) { return !path.starts_with('/'); });
    return candidates;
}

bool isMadeByTheClaim(const std::string& candidate) {
    return candidate.starts_with(sharedDirectoryPrefix) || candidate.ends_with(homeClaimsDirectory);
}

bool isPrivateTo(const struct stat& status, uid_t user) {
    return S_ISDIR(status.st_mode) && status.st_uid == user && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::vector<ClaimDirectory> usableClaimDirectories(const std::vector<std::string>& candidates, uid_t user,
                                                   bool make) {
    std::vector<ClaimDirectory> usable;
    for (const std::string& candidate : candidates) {
        // One the claim makes is made when missing (mkdir makes no parent); an existing one, or one
        // that another user made first, is judged as it is.
        if (make && isMadeByTheClaim(candidate) && ::mkdir(candidate.c_str(), S_IRWXU) != 0 &&
            errno != EEXIST) {
            continue;
        }
        // Used when it is private to `user` and not a symbolic link itself.
        FileDescriptor directory(::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (directory && ::fstat(directory.get(), &status) == 0 && isPrivateTo(status, user) &&
            std::ranges::find(usable, FileId::of(status), &ClaimDirectory::id) == usable.end()) {
            usable.push_back({candidate, std::move(directory), FileId::of(status)});
        }
    }
    std::ranges::sort(usable, {}, &ClaimDirectory::id);
    return usable;
}

LockedFile lockClaimFile(int directory, const std::string& name, uid_t user) {
    const DirectoryFlock noSweep{sharedUnlessSwept(directory)};
    // A few rounds: each one lost is lost to a holder that removed the file as it ended.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (std::optional<LockedFile> locked = lockFile(directory, name, user, true)) {
            return std::move(*locked);
        }
    }
    return LockedFile{};
}

void removeStaleNames(int directory, const std::string& ownName, uid_t user) {
    // Exclusive on the directory, or no sweep now: a claimant trying its file holds the directory
    // shared, and must never meet a probe's lock there.
    if (!flockNow(directory, LOCK_EX)) {
        return;
    }
    const DirectoryFlock unlock{directory};
    // A directory stream of its own: closedir closes the duplicate, not the claim's descriptor.
    FileDescriptor duplicate(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(duplicate.get()), ::closedir);
    if (!listing) {
        return;
    }
    (void)duplicate.release();
    std::vector<std::string> locks;
    std::vector<std::string> sockets; // by the name of the lock file they lie beside
    while (const dirent* entry = ::readdir(listing.get())) {
        std::string_view name = entry->d_name;
        const bool socket = name.ends_with(activationSuffix);
        if (socket) {
            name.remove_suffix(activationSuffix.size());
        }
        if (isLockName(name) && name != ownName) {
            (socket ? sockets : locks).emplace_back(name);
        }
    }
    for (const std::string& name : locks) {
        // Locked, it has no live holder. The socket goes first, as at a holder's exit: a successor
        // binds its own only once it holds a lock.
        const std::optional<LockedFile> unheld = lockFile(directory, name, user, false);
        if (unheld && unheld->outcome == LockOutcome::claimed) {
            (void)::unlinkat(directory, (name + std::string(activationSuffix)).c_str(), 0);
            (void)::unlinkat(directory, name.c_str(), 0);
        }
    }
    // A socket whose lock file is gone has no holder that can be found through this directory; a holder
    // that lost its lock file to a cleaner makes both again at its next check.
    for (const std::string& lock : sockets) {
        struct stat named {};
        if (::fstatat(directory, lock.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
            (void)::unlinkat(directory, (lock + std::string(activationSuffix)).c_str(), 0);
        }
    }
}

} // namespace platform::linux_detail
