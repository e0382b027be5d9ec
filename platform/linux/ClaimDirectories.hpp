#pragma once
// Private to platform/linux: the directories a one-instance claim may lie in (SoleInstanceClaim.cpp),
// how each is judged usable, how a claim's file is locked, and the sweep of names that no live process
// holds any more.

#include "platform/Posix.hpp"

#include <compare>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace platform::linux_detail {

// A file as the kernel tells it apart; ordered by device, then inode.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    auto operator<=>(const FileId&) const = default;
    static FileId of(const struct stat& status) { return {status.st_dev, status.st_ino}; }
};

// Whether `name` in `directory`, not followed when it is a link, is the file `file`.
bool leadsTo(int directory, const std::string& name, FileId file);

struct ClaimDirectory {
    std::string path;
    posix::FileDescriptor descriptor;
    FileId id;
};

// Where a claim of `user` may lie, in no particular order; the same directory may come twice.
// $XDG_RUNTIME_DIR, /run/user/<uid>, /dev/shm/io.kiv-<uid>, and
// $HOME/Library/Application Support/Kiv/Claims; only absolute paths.
std::vector<std::string> claimCandidatePaths(uid_t user);

// Whether the claim makes `candidate` when it is missing (and removes it when its last name goes):
// the per-user directory under /dev/shm, and the one under HOME (made only inside an existing
// "Library/Application Support/Kiv": none appears in a home that has no Kiv).
bool isMadeByTheClaim(const std::string& candidate);

// A directory that only `user` can write to: owned by `user`, not writable by group or others.
bool isPrivateTo(const struct stat& status, uid_t user);

// The usable candidates among `candidates`, each directory once, in the order of device and inode.
// Makes a missing one that the claim makes (mode 0700) when `make` says so; a start that only looks for
// a holder makes nothing.
std::vector<ClaimDirectory> usableClaimDirectories(const std::vector<std::string>& candidates, uid_t user,
                                                   bool make = true);

enum class LockOutcome { claimed, refused, unavailable };

struct LockedFile {
    LockOutcome outcome = LockOutcome::unavailable;
    posix::FileDescriptor lock; // when claimed: holds the lock of `file`, which the name leads to
    FileId file;
};

// Locks the claim's file `name` in `directory` exclusively, creating it (mode 0600) when it is missing.
// Refused when another process holds it; unavailable when it is not a regular file of `user` or can't
// be opened or locked. Never follows a link or waits on a FIFO; waits out a sweep under way in the
// directory, for at most 63 ms.
LockedFile lockClaimFile(int directory, const std::string& name, uid_t user);

// "<name>.activation": the holder's activation socket beside its lock file `name`.
inline constexpr std::string_view activationSuffix = ".activation";

// Removes from `directory` the claims' names that no live process holds: each lock file
// "io.kiv.<prefix>-<16 hex digits>" other than `ownName` that this process can lock (its holder is
// gone), with its activation socket, and each activation socket without its lock file. A lock file
// is taken over as a holder's own is removed at its exit: locked while its name goes, so a claimant
// that opened it meanwhile finds that the name no longer leads to it and starts over.
void removeStaleNames(int directory, const std::string& ownName, uid_t user);

} // namespace platform::linux_detail
