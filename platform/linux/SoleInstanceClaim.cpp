// One instance per bundle and user on Linux: an exclusive flock on "<prefix>-<hash>" in every usable
// private directory of the user (ClaimDirectories.hpp). The kernel drops every lock when the process
// ends, however it ends.
//
// Why locks in private directories. Only the user can create or open a file there, so no other user
// can take the name first, and a lock is seen from every network namespace (an abstract socket name
// is neither, so it is only the fallback: AbstractName.hpp). Asking needs no connection to the
// holder, so nothing queues up however often a second instance is refused.
//
// Why all of them. $XDG_RUNTIME_DIR differs between a sandbox, su and the session, or is missing under
// cron and ssh; /run/user/<uid> exists only while the user has a session; /dev/shm/io.kiv-<uid>
// depends on nothing but the user, unless another user made that name first; the home's no other user
// can make first. The locks are taken in the order of the directories' device and inode, the same for
// every claimant, so two claimants can't each hold a lock the other needs; a claim is refused as soon
// as one lock is held by someone else.
//
// Re-validation: each check re-opens every candidate by its path, sees whether the name there still
// leads to the file it holds locked (fstat of the lock against fstatat of the name), and takes the
// lock where it doesn't. A claimant that opened a file just before its holder (or a sweeper) removed
// it finds, once locked, that the name no longer leads to it, and starts over with a new file.

#include "platform/linux/SoleInstanceClaim.hpp"

#include "platform/linux/AbstractName.hpp"
#include "platform/linux/ClaimDirectories.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::linux_detail {

using posix::FileDescriptor;

namespace {

// The location as the instance rule compares it (platform::standardizedFileURL): lexically normal,
// without a trailing separator.
std::string standardized(const std::filesystem::path& location) {
    std::string text = location.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// FNV-1a, 64 bits: stable across builds and machines, which std::hash is not.
std::uint64_t locationHash(const std::string& location) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : location) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

enum class Outcome { claimed, refused, unavailable };

// A claimant sweeping stale names (ClaimDirectories.cpp) locks other bundles' files for the moment it
// takes to see whether anyone holds them, and does so only while it holds the directory's own flock
// exclusively. A claimant holds that flock shared while it tries its file, so a lock it finds held then
// is another instance's, never a sweeper's probe. A sweep under way is waited out for these pauses
// (63 ms in all: a sweep takes microseconds); a sweeper stopped in the middle is then passed by.
constexpr int sweepPausesMilliseconds[] = {1, 2, 4, 8, 16, 32};

// The directory's flock, shared, for as long as this object lives; nothing when a sweep would not
// let go in time or the file system has no flock for directories.
class NoSweepUnderWay {
  public:
    explicit NoSweepUnderWay(int directory) {
        const auto takeShared = [directory] {
            return posix::retryOnInterrupt([directory] { return ::flock(directory, LOCK_SH | LOCK_NB); }) ==
                   0;
        };
        if (takeShared()) {
            directory_ = directory;
            return;
        }
        for (int pause : sweepPausesMilliseconds) {
            if (errno != EWOULDBLOCK) {
                return;
            }
            const timespec wait{0, pause * 1'000'000L};
            (void)::nanosleep(&wait, nullptr); // woken early by a signal: one more look, sooner
            if (takeShared()) {
                directory_ = directory;
                return;
            }
        }
    }
    ~NoSweepUnderWay() {
        if (directory_ >= 0) {
            (void)::flock(directory_, LOCK_UN);
        }
    }
    NoSweepUnderWay(const NoSweepUnderWay&) = delete;
    NoSweepUnderWay& operator=(const NoSweepUnderWay&) = delete;

  private:
    int directory_ = -1;
};

// Locks `name` in `directory` exclusively, creating it when it is missing.
Outcome lockIn(int directory, const std::string& name, uid_t user, FileDescriptor& lock,
               struct stat& opened) {
    const NoSweepUnderWay noSweep(directory);
    // A few rounds: each one that fails its check lost to a holder that removed the file as it ended.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // O_NONBLOCK: a FIFO put there under that name must not hold the open.
        FileDescriptor file(::openat(directory, name.c_str(),
                                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                                     S_IRUSR | S_IWUSR));
        if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != user) {
            return Outcome::unavailable;
        }
        if (posix::retryOnInterrupt([&file] { return ::flock(file.get(), LOCK_EX | LOCK_NB); }) != 0) {
            return errno == EWOULDBLOCK ? Outcome::refused : Outcome::unavailable;
        }
        struct stat named {};
        if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(named, opened.st_dev, opened.st_ino)) {
            lock = std::move(file);
            return Outcome::claimed;
        }
    }
    return Outcome::unavailable;
}

} // namespace

std::string SoleInstanceClaim::lockName(std::string_view prefix,
                                        const std::filesystem::path& bundleLocation) {
    char hash[17];
    (void)std::snprintf(hash, sizeof hash, "%016llx",
                        static_cast<unsigned long long>(locationHash(standardized(bundleLocation))));
    return std::string(prefix) + "-" + hash;
}

SoleInstanceClaim::~SoleInstanceClaim() = default;

void SoleInstanceClaim::adopt(ClaimDirectory& directory, FileDescriptor lock, const struct stat& opened,
                              std::vector<HeldLock>::iterator replacing) {
    // Holding a lock there, this process is the one to clear what killed holders left beside it.
    removeStaleNames(directory.descriptor.get(), name_, user_);
    HeldLock taken{directory.path,   std::move(directory.descriptor),
                   directory.device, directory.inode,
                   std::move(lock),  opened.st_dev,
                   opened.st_ino};
    if (replacing != locks_.end()) {
        *replacing = std::move(taken);
    } else {
        locks_.push_back(std::move(taken));
    }
}

std::unique_ptr<SoleInstanceClaim> SoleInstanceClaim::take(std::string_view prefix,
                                                           const std::filesystem::path& bundleLocation) {
    std::unique_ptr<SoleInstanceClaim> claim(new SoleInstanceClaim);
    claim->user_ = ::getuid();
    claim->name_ = lockName(prefix, bundleLocation);
    claim->abstractName_ = std::string(prefix) + "/" + std::to_string(claim->user_) + "/" +
                           claim->name_.substr(claim->name_.size() - 16);
    // The process's own environment does not change under it: the candidates are the same at every check.
    claim->candidates_ = claimCandidatePaths(claim->user_);
    for (ClaimDirectory& directory : usableClaimDirectories(claim->candidates_, claim->user_)) {
        FileDescriptor lock;
        struct stat opened {};
        const Outcome outcome = lockIn(directory.descriptor.get(), claim->name_, claim->user_, lock, opened);
        if (outcome == Outcome::refused) {
            return nullptr;
        }
        if (outcome == Outcome::claimed) {
            claim->adopt(directory, std::move(lock), opened, claim->locks_.end());
        }
    }
    bool nameInUse = false;
    claim->abstract_ = bindAbstractName(claim->abstractName_, nameInUse);
    // A bound name refuses only when one of the user's own sockets holds it: another instance, whose
    // directories share none with ours (two private runtime directories, say, or none usable). Another
    // user's socket is a squatter, with locks or without; so is one the diagnostics can't name.
    if (nameInUse && abstractNameBoundBy(claim->abstractName_, claim->user_) == std::optional<bool>(true)) {
        return nullptr;
    }
    return claim;
}

bool SoleInstanceClaim::unchanged() const {
    if (!abstract_ || (listening_ && !activationInPlace())) {
        return false;
    }
    for (const std::string& path : candidates_) {
        struct stat directory {};
        if (path.empty() || path[0] != '/') {
            continue; // never usable
        }
        if (::lstat(path.c_str(), &directory) != 0) {
            if (errno != ENOENT) {
                return false;
            }
            // Still not there, still not usable; one the claim makes is made again, unless what it is
            // made in is missing too.
            struct stat parent {};
            if (!isMadeByTheClaim(path) ||
                ::lstat(std::filesystem::path(path).parent_path().c_str(), &parent) != 0) {
                continue;
            }
            return false;
        }
        if (!isPrivateTo(directory, user_)) {
            continue; // still not usable
        }
        const auto held = std::find_if(locks_.begin(), locks_.end(), [&](const HeldLock& lock) {
            return lock.directoryDevice == directory.st_dev && lock.directoryInode == directory.st_ino;
        });
        // The path leads to the directory whose descriptor is held, so the name is looked up from that
        // descriptor: one component instead of the whole path again.
        struct stat named {};
        if (held == locks_.end() ||
            ::fstatat(held->directory.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !sameFile(named, held->fileDevice, held->fileInode)) {
            return false;
        }
    }
    return true;
}

bool SoleInstanceClaim::check() {
    // The usual case, in two lstat calls a directory: every name still leads to the lock held there.
    if (unchanged()) {
        refusals_ = 0;
        return true;
    }
    bool heldElsewhere = false;
    for (ClaimDirectory& directory : usableClaimDirectories(candidates_, user_)) {
        // A lock taken through this path whose directory is no longer there (a replaced tmpfs) guards
        // nothing: let it go.
        std::erase_if(locks_, [&](const HeldLock& held) {
            return held.path == directory.path &&
                   (held.directoryDevice != directory.device || held.directoryInode != directory.inode);
        });
        auto held = std::find_if(locks_.begin(), locks_.end(), [&](const HeldLock& lock) {
            return lock.directoryDevice == directory.device && lock.directoryInode == directory.inode;
        });
        struct stat named {};
        if (held != locks_.end() &&
            ::fstatat(directory.descriptor.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(named, held->fileDevice, held->fileInode)) {
            continue;
        }
        FileDescriptor lock;
        struct stat opened {};
        switch (lockIn(directory.descriptor.get(), name_, user_, lock, opened)) {
        case Outcome::claimed:
            adopt(directory, std::move(lock), opened, held);
            break;
        case Outcome::refused:
            heldElsewhere = true;
            break;
        case Outcome::unavailable:
            break;
        }
    }
    if (!abstract_) {
        bool inUse = false;
        abstract_ = bindAbstractName(abstractName_, inUse);
        heldElsewhere = heldElsewhere ||
                        (inUse && abstractNameBoundBy(abstractName_, user_) == std::optional<bool>(true));
    }
    // The hand-over heals with the locks: its socket is bound again where its name or directory went.
    if (listening_ && !activationInPlace()) {
        bindActivation();
    }
    refusals_ = heldElsewhere ? refusals_ + 1 : 0;
    return refusals_ < 2;
}

void SoleInstanceClaim::removeFiles() {
    // The abstract name first: a claimant that starts while this process is on its way out must not
    // find it bound by the user's own socket once the lock files below are gone.
    (void)abstract_.close();
    // The socket first: a successor binds its own only once it holds a lock, which it can't before the
    // lock files below are gone.
    if (activation_ && activationDirectory_) {
        (void)::unlinkat(activationDirectory_.get(), (name_ + std::string(activationSuffix)).c_str(), 0);
    }
    for (const HeldLock& held : locks_) {
        struct stat named {};
        if (::fstatat(held.directory.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(named, held.fileDevice, held.fileInode)) {
            (void)::unlinkat(held.directory.get(), name_.c_str(), 0);
        }
        // A directory the claim makes goes with the last claim in it (rmdir removes only an empty one).
        // A claimant that opened it just before finds its lock file can't be made there, and takes the
        // directory again at its next check.
        if (isMadeByTheClaim(held.path)) {
            (void)::rmdir(held.path.c_str());
        }
    }
}

} // namespace platform::linux_detail
