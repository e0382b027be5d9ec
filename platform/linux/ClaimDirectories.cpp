// The directories of the one-instance claim. Each candidate is used only when it is a directory (not a
// symbolic link) owned by the user that no one else can write: what environment and session give
// ($XDG_RUNTIME_DIR, /run/user/<uid>), and two that depend on nothing but the user and are made on
// use. /dev/shm/io.kiv-<uid> is there in every session, but another user can make that name first
// (the directory is sticky, not private); "Library/Application Support/Kiv/Claims" in the user's home
// is one that no other user can make first, there once the application has made its runtime
// directory's parent (it is never made without it, so nothing appears in a home that has no Kiv).

#include "platform/linux/ClaimDirectories.hpp"

#include "platform/FileManager.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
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

std::string homeCandidate() {
    return (FileManager::homeDirectoryForCurrentUser() / homeClaimsDirectory).string();
}

// `path` opened as a directory, when it is private to `user` and not a symbolic link itself.
std::optional<ClaimDirectory> privateDirectory(const std::string& path, uid_t user) {
    if (path.empty() || path[0] != '/') {
        return std::nullopt;
    }
    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!directory || ::fstat(directory.get(), &status) != 0 || !isPrivateTo(status, user)) {
        return std::nullopt;
    }
    return ClaimDirectory{path, std::move(directory), status.st_dev, status.st_ino};
}

// "io.kiv.<prefix>-<16 hex digits>", the claims' lock files; nothing else is ever touched.
bool isLockName(std::string_view name) {
    constexpr std::string_view ours = "io.kiv.";
    constexpr std::size_t hashLength = 16;
    if (!name.starts_with(ours) || name.size() < ours.size() + 1 + hashLength + 1 ||
        name[name.size() - hashLength - 1] != '-') {
        return false;
    }
    return std::all_of(name.end() - hashLength, name.end(), [](char digit) {
        return std::isdigit(static_cast<unsigned char>(digit)) != 0 || (digit >= 'a' && digit <= 'f');
    });
}

// Removes the lock file `name` with its activation socket when no live process holds it.
void removeWhenUnheld(int directory, const std::string& name, uid_t user) {
    FileDescriptor file(::openat(directory, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != user ||
        posix::retryOnInterrupt([&file] { return ::flock(file.get(), LOCK_EX | LOCK_NB); }) != 0) {
        return; // held, or not one of ours to judge
    }
    struct stat named {};
    if (::fstatat(directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(named, opened.st_dev, opened.st_ino)) {
        // The socket first, as a holder's exit does: a successor binds its own only once it holds a lock.
        (void)::unlinkat(directory, (name + std::string(activationSuffix)).c_str(), 0);
        (void)::unlinkat(directory, name.c_str(), 0);
    }
}

} // namespace

std::vector<std::string> claimCandidatePaths(uid_t user) {
    std::vector<std::string> candidates;
    if (const char* runtime = ::secure_getenv("XDG_RUNTIME_DIR")) {
        candidates.emplace_back(runtime);
    }
    candidates.push_back("/run/user/" + std::to_string(user));
    candidates.push_back(std::string(sharedDirectoryPrefix) + std::to_string(user));
    candidates.push_back(homeCandidate());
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
        std::optional<ClaimDirectory> directory = privateDirectory(candidate, user);
        if (directory && std::none_of(usable.begin(), usable.end(), [&](const ClaimDirectory& other) {
                return other.device == directory->device && other.inode == directory->inode;
            })) {
            usable.push_back(std::move(*directory));
        }
    }
    std::sort(usable.begin(), usable.end(), [](const ClaimDirectory& one, const ClaimDirectory& other) {
        return std::pair(one.device, one.inode) < std::pair(other.device, other.inode);
    });
    return usable;
}

void removeStaleNames(int directory, const std::string& ownName, uid_t user) {
    // Exclusive on the directory, or no sweep now: a claimant trying its file holds the directory
    // shared, and must never meet a probe's lock there (SoleInstanceClaim.cpp).
    if (posix::retryOnInterrupt([directory] { return ::flock(directory, LOCK_EX | LOCK_NB); }) != 0) {
        return;
    }
    struct Unlock {
        int directory;
        ~Unlock() { (void)::flock(directory, LOCK_UN); }
    } const unlock{directory};
    // A directory stream of its own: closedir closes the duplicate, not the claim's descriptor.
    const int duplicate = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        return;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(duplicate), ::closedir);
    if (!listing) {
        (void)::close(duplicate);
        return;
    }
    std::vector<std::string> locks;
    std::vector<std::string> sockets;
    errno = 0;
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (isLockName(name) && name != ownName) {
            locks.emplace_back(name);
        } else if (name.ends_with(activationSuffix) &&
                   isLockName(name.substr(0, name.size() - activationSuffix.size())) &&
                   name.substr(0, name.size() - activationSuffix.size()) != ownName) {
            sockets.emplace_back(name.substr(0, name.size() - activationSuffix.size()));
        }
    }
    for (const std::string& name : locks) {
        removeWhenUnheld(directory, name, user);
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
