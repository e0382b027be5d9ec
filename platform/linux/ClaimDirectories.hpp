#pragma once
// Private to platform/linux: the directories a one-instance claim may lie in (SoleInstanceClaim.cpp),
// how each is judged usable, and the sweep of names that no live process holds any more.

#include "platform/Posix.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace platform::linux_detail {

struct ClaimDirectory {
    std::string path;
    posix::FileDescriptor descriptor;
    dev_t device = 0;
    ino_t inode = 0;
};

// Where a claim of `user` may lie, in no particular order; the same directory may come twice.
// $XDG_RUNTIME_DIR, /run/user/<uid>, /dev/shm/io.kiv-<uid>, and
// $HOME/Library/Application Support/Kiv/Claims.
std::vector<std::string> claimCandidatePaths(uid_t user);

// Whether the claim makes `candidate` when it is missing (and removes it when its last name goes):
// the per-user directory under /dev/shm, and the one under HOME (made only inside an existing
// "Library/Application Support/Kiv").
bool isMadeByTheClaim(const std::string& candidate);

// A directory that only `user` can write to: owned by `user`, not writable by group or others.
bool isPrivateTo(const struct stat& status, uid_t user);

// The usable candidates among `candidates`, each directory once, in the order of device and inode.
// Makes a missing one that the claim makes (mode 0700) when `make` says so; a start that only looks for
// a holder makes nothing.
std::vector<ClaimDirectory> usableClaimDirectories(const std::vector<std::string>& candidates, uid_t user,
                                                   bool make = true);

inline bool sameFile(const struct stat& one, dev_t device, ino_t inode) {
    return one.st_dev == device && one.st_ino == inode;
}

// "<name>.activation": the holder's activation socket beside its lock file `name`.
inline constexpr std::string_view activationSuffix = ".activation";

// Removes from `directory` the claims' names that no live process holds: each lock file
// "io.kiv.<prefix>-<16 hex digits>" other than `ownName` that this process can lock (its holder is
// gone), with its activation socket, and each activation socket without its lock file. A lock file
// is taken over as a holder's own is removed at its exit: locked while its name goes, so a claimant
// that opened it meanwhile finds that the name no longer leads to it and starts over.
void removeStaleNames(int directory, const std::string& ownName, uid_t user);

} // namespace platform::linux_detail
