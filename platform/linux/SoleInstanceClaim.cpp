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
// Re-validation: each check looks at every candidate by its path and takes the lock again where the
// name there no longer leads to the file it holds locked (fstat of the lock against fstatat of the name).

#include "platform/linux/SoleInstanceClaim.hpp"

#include "platform/linux/AbstractName.hpp"
#include "platform/linux/ClaimDirectories.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace platform::linux_detail {

using posix::FileDescriptor;

std::string SoleInstanceClaim::lockName(std::string_view prefix,
                                        const std::filesystem::path& bundleLocation) {
    // The location as the instance rule compares it (platform::standardizedFileURL): lexically normal,
    // without a trailing separator.
    std::string location = bundleLocation.lexically_normal().string();
    while (location.size() > 1 && location.back() == '/') {
        location.pop_back();
    }
    // FNV-1a, 64 bits: stable across builds and machines, which std::hash is not.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char byte : location) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    char digits[17];
    (void)std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(prefix) + "-" + digits;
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
    // A bound name refuses only when one of the user's own sockets holds it: another instance, whose
    // directories share none with ours (two private runtime directories, say, or none usable). Another
    // user's socket is a squatter, with locks or without; so is one the diagnostics can't name.
    if (!claim->takeLocks(true) || bindAbstractName(claim->abstractName_, claim->user_, claim->abstract_)) {
        return nullptr;
    }
    return claim;
}

bool SoleInstanceClaim::takeLocks(bool stopWhenRefused) {
    bool refused = false;
    for (ClaimDirectory& directory : usableClaimDirectories(candidates_, user_)) {
        // A lock taken through this path whose directory is no longer there (a replaced tmpfs) guards
        // nothing: let it go.
        std::erase_if(locks_, [&](const HeldLock& held) {
            return held.path == directory.path && held.id != directory.id;
        });
        const auto held = std::ranges::find(locks_, directory.id, &HeldLock::id);
        if (held != locks_.end() && leadsTo(directory.descriptor.get(), name_, held->file)) {
            continue;
        }
        LockedFile locked = lockClaimFile(directory.descriptor.get(), name_, user_);
        if (locked.outcome == LockOutcome::refused && stopWhenRefused) {
            return false;
        }
        refused = refused || locked.outcome == LockOutcome::refused;
        if (locked.outcome == LockOutcome::claimed) {
            // Holding a lock there, this process is the one to clear what killed holders left beside it.
            removeStaleNames(directory.descriptor.get(), name_, user_);
            if (held != locks_.end()) {
                *held = {std::move(directory), std::move(locked.lock), locked.file};
            } else {
                locks_.push_back({std::move(directory), std::move(locked.lock), locked.file});
            }
        }
    }
    return !refused;
}

bool SoleInstanceClaim::unchanged() const {
    if (!abstract_ || (listening_ && !activationInPlace())) {
        return false;
    }
    for (const std::string& path : candidates_) {
        struct stat directory {};
        if (::lstat(path.c_str(), &directory) != 0) {
            // Still not there, still not usable; one the claim makes is made again, unless what it is
            // made in is missing too.
            struct stat parent {};
            if (errno != ENOENT ||
                (isMadeByTheClaim(path) &&
                 ::lstat(std::filesystem::path(path).parent_path().c_str(), &parent) == 0)) {
                return false;
            }
            continue;
        }
        // One not private is still not usable. The path leads to the directory whose descriptor is held,
        // so the name is looked up from that descriptor: one component instead of the whole path again.
        const auto held = std::ranges::find(locks_, FileId::of(directory), &HeldLock::id);
        if (isPrivateTo(directory, user_) &&
            (held == locks_.end() || !leadsTo(held->descriptor.get(), name_, held->file))) {
            return false;
        }
    }
    return true;
}

bool SoleInstanceClaim::check() {
    // The usual case, in two system calls a directory: every name still leads to the lock held there.
    if (unchanged()) {
        refusals_ = 0;
        return true;
    }
    bool heldElsewhere = !takeLocks(false);
    if (!abstract_) {
        heldElsewhere = bindAbstractName(abstractName_, user_, abstract_) || heldElsewhere;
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
        if (leadsTo(held.descriptor.get(), name_, held.file)) {
            (void)::unlinkat(held.descriptor.get(), name_.c_str(), 0);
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
