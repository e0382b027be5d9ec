// One instance per bundle and user on Linux: an exclusive lock on a file in the user's private runtime
// directory, named after the bundle's directory (device and inode, so copies of a bundle are
// independent and a renamed bundle keeps its claim). The kernel drops the lock when the process
// ends, however it ends.
//
// Why a lock in a private directory. Only the user can create or open a file there, so no other user
// can take the name first, and a lock is seen from every network namespace (a name in the abstract
// socket namespace is neither: anyone can bind it, and each network namespace has its own). Asking
// needs no connection to the holder, so nothing queues up however often a second instance is refused.
// The directory is $XDG_RUNTIME_DIR, or /run/user/<uid> without it: a tmpfs that the session manager
// creates with mode 0700 and empties at logout. Either is used only when it is a directory (not a
// symbolic link) owned by the user that no one else can write.
//
// Files. A holder that ends normally removes its lock file; one that is killed leaves it, and the next
// instance of that bundle takes it over, so there is never more than one file per bundle. A claimant
// that opened the file just before its holder removed it finds, once locked, that the name no longer
// leads to it, and starts over with a new file.
//
// Without a usable directory (no session, or a directory someone else can write) the claim falls back
// to binding a name in the abstract namespace, named by user and bundle: the kernel drops it when the
// process ends, but another user could take it first (and keep our instance from starting) and it is
// per network namespace. A holder of the lock binds the name as well, when it is free, so that an
// instance of the same user without a usable directory is refused too. The socket never listens:
// nobody connects to learn anything, and nothing waits in a queue.

#include "platform/SingleInstance.hpp"
#include "platform/Bundle.hpp"
#include "platform/Posix.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

using posix::FileDescriptor;

// The process-lifetime claim: held until exit, never closed.
struct Claim {
    bool held = false;
    FileDescriptor directory; // where the lock file lies, when there is one
    char lockName[64] = {};
    FileDescriptor lock;
    FileDescriptor name; // the abstract name, when it was free
};

Claim& heldClaim() {
    static Claim* claim = new Claim;
    return *claim;
}

enum class Outcome { claimed, refused, unavailable };

// `path` opened as a directory, when it is one that only `user` can write to: owned by `user`, not
// writable by group or others, and not a symbolic link itself.
FileDescriptor privateDirectory(const char* path, uid_t user) {
    if (path == nullptr || path[0] != '/') {
        return FileDescriptor();
    }
    FileDescriptor directory(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!directory || ::fstat(directory.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != user || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return FileDescriptor();
    }
    return directory;
}

bool sameFile(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Locks `name` in `directory` exclusively, creating it when it is missing.
Outcome lockIn(int directory, const char* name, uid_t user, FileDescriptor& lock) {
    // A few rounds: each one that fails its check lost to a holder that removed the file as it ended.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // O_NONBLOCK: a FIFO put there under that name must not hold the open.
        FileDescriptor file(::openat(directory, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                                     S_IRUSR | S_IWUSR));
        struct stat opened {};
        if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != user) {
            return Outcome::unavailable;
        }
        if (posix::retryOnInterrupt([&file] { return ::flock(file.get(), LOCK_EX | LOCK_NB); }) != 0) {
            return errno == EWOULDBLOCK ? Outcome::refused : Outcome::unavailable;
        }
        struct stat named {};
        if (::fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, opened)) {
            lock = std::move(file);
            return Outcome::claimed;
        }
    }
    return Outcome::unavailable;
}

// At a normal exit: the lock file goes while it is still locked, so no claimant can have taken it.
void removeLockFile() {
    Claim& claim = heldClaim();
    struct stat locked {};
    struct stat named {};
    if (claim.lock && ::fstat(claim.lock.get(), &locked) == 0 &&
        ::fstatat(claim.directory.get(), claim.lockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(locked, named)) {
        (void)::unlinkat(claim.directory.get(), claim.lockName, 0);
    }
}

// Binds the abstract name of `bundle` for `user`; `inUse` tells whether someone holds it already.
FileDescriptor bindAbstractName(const struct stat& bundle, uid_t user, bool& inUse) {
    inUse = false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] == '\0': the abstract namespace. The name is not NUL-terminated; its length counts.
    int written =
        std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "io.kiv.instance/%u/%llx:%llx",
                      static_cast<unsigned>(user), static_cast<unsigned long long>(bundle.st_dev),
                      static_cast<unsigned long long>(bundle.st_ino));
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof address.sun_path - 1) {
        return FileDescriptor();
    }
    socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(written));
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return FileDescriptor();
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        inUse = errno == EADDRINUSE;
        return FileDescriptor();
    }
    return socket;
}

} // namespace

bool claimSoleInstanceOfMainBundle() {
    Claim& claim = heldClaim();
    if (claim.held) {
        return true;
    }
    struct stat bundle {};
    if (::stat(Bundle::main().bundleURL().c_str(), &bundle) != 0) {
        return true;
    }
    uid_t user = ::getuid();
    int written = std::snprintf(claim.lockName, sizeof claim.lockName, "io.kiv.instance-%llx-%llx",
                                static_cast<unsigned long long>(bundle.st_dev),
                                static_cast<unsigned long long>(bundle.st_ino));
    char sessionDirectory[32];
    int sessionWritten =
        std::snprintf(sessionDirectory, sizeof sessionDirectory, "/run/user/%u", static_cast<unsigned>(user));
    if (written > 0 && static_cast<std::size_t>(written) < sizeof claim.lockName && sessionWritten > 0 &&
        static_cast<std::size_t>(sessionWritten) < sizeof sessionDirectory) {
        for (const char* candidate : {static_cast<const char*>(::secure_getenv("XDG_RUNTIME_DIR")),
                                      static_cast<const char*>(sessionDirectory)}) {
            FileDescriptor directory = privateDirectory(candidate, user);
            if (!directory) {
                continue;
            }
            Outcome outcome = lockIn(directory.get(), claim.lockName, user, claim.lock);
            if (outcome == Outcome::refused) {
                return false;
            }
            if (outcome == Outcome::claimed) {
                claim.directory = std::move(directory);
                break;
            }
        }
    }
    bool nameInUse = false;
    claim.name = bindAbstractName(bundle, user, nameInUse);
    if (!claim.lock && nameInUse) {
        return false;
    }
    claim.held = true;
    if (claim.lock) {
        (void)std::atexit(removeLockFile); // without it, the file stays for the next instance to take
    }
    return true;
}

} // namespace platform
