// One instance per bundle and user on Linux: an exclusive flock on "<prefix>-<hash>" (a hash of the
// bundle's standardized location) in every usable private directory of the user. The kernel drops
// every lock when the process ends, however it ends.
//
// Why locks in private directories. Only the user can create or open a file there, so no other user
// can take the name first, and a lock is seen from every network namespace (a name in the abstract
// socket namespace is neither: anyone can bind it, and each network namespace has its own). Asking
// needs no connection to the holder, so nothing queues up however often a second instance is refused.
//
// Which directories. $XDG_RUNTIME_DIR, /run/user/<uid>, and /dev/shm/io.kiv-<uid> (made on first use,
// mode 0700): each is used only when it is a directory (not a symbolic link) owned by the user that no
// one else can write. The first says what the environment says, and differs between a sandbox, su and
// the session, or is missing under cron and ssh; the second exists only while the user has a session;
// the third depends on nothing but the user, so every start finds it, unless another user made that
// name first (then it is not used, and the other two must do). A claim is taken in all of them, in the
// order of their device and inode, the same for every claimant: two claimants can't each hold a lock
// the other needs, so at least one of them gets every lock it asks for. It is refused as soon as one
// lock is held by someone else.
//
// Re-validation. The world changes under a running holder: a cleaner removes the lock file, a logout
// and login replace the runtime tmpfs, a directory that was missing or full at the start becomes
// usable. Each check re-opens every candidate by its path, sees whether the name there still leads to
// the file it holds locked (fstat of the lock against fstatat of the name), and takes the lock where
// it doesn't; finding it held by someone else at two checks in a row means another instance runs:
// the caller is the second and ends.
//
// Files. A holder that ends normally removes its lock files; one that is killed leaves them, and the
// next instance of that bundle takes them over, so there is never more than one file per bundle and
// directory. A claimant that opened a file just before its holder removed it finds, once locked, that
// the name no longer leads to it, and starts over with a new file. The per-user directory goes with
// the last file in it.
//
// The abstract name. Without any usable directory the claim falls back to binding a name in the
// abstract namespace, named by prefix, user and hash, which another user could take first and which is
// per network namespace. A holder of a lock binds the name as well, when it is free, so that an
// instance of the same user without a usable directory is refused too. A claimant that got its locks
// but finds the name bound asks the kernel's socket diagnostics who bound it: one of the user's own
// sockets means another instance whose directories share none with this one's, and the claim is
// refused; another user's is a squatter, and is ignored. That socket never listens.
//
// Activation. The holder may bind a datagram socket "<name>.activation" beside its first lock: only
// the user can reach it, and each datagram carries its sender's credentials, which are checked too.

#include "platform/linux/SoleInstanceClaim.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::linux_detail {

using posix::FileDescriptor;

struct SoleInstanceClaim::HeldLock {
    std::string path; // the candidate it was taken through
    FileDescriptor directory;
    dev_t directoryDevice = 0;
    ino_t directoryInode = 0;
    FileDescriptor lock;
    dev_t fileDevice = 0;
    ino_t fileInode = 0;
};

namespace {

constexpr char activationSuffix[] = ".activation";
constexpr char activationMessage[] = "activate";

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

struct Directory {
    std::string path;
    FileDescriptor descriptor;
    dev_t device = 0;
    ino_t inode = 0;
};

// A directory that only `user` can write to: owned by `user`, not writable by group or others.
bool isPrivateTo(const struct stat& status, uid_t user) {
    return S_ISDIR(status.st_mode) && status.st_uid == user && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// `path` opened as a directory, when it is one that only `user` can write to: owned by `user`, not
// writable by group or others, and not a symbolic link itself.
std::optional<Directory> privateDirectory(const std::string& path, uid_t user) {
    if (path.empty() || path[0] != '/') {
        return std::nullopt;
    }
    FileDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!directory || ::fstat(directory.get(), &status) != 0 || !isPrivateTo(status, user)) {
        return std::nullopt;
    }
    return Directory{path, std::move(directory), status.st_dev, status.st_ino};
}

constexpr char sharedDirectoryPrefix[] = "/dev/shm/io.kiv-";

// Where the claim may lie, in no particular order; the same directory may come twice.
std::vector<std::string> candidatePaths(uid_t user) {
    std::vector<std::string> candidates;
    if (const char* runtime = ::secure_getenv("XDG_RUNTIME_DIR")) {
        candidates.emplace_back(runtime);
    }
    candidates.push_back("/run/user/" + std::to_string(user));
    candidates.push_back(sharedDirectoryPrefix + std::to_string(user));
    return candidates;
}

bool isSharedDirectory(const std::string& path) {
    return path.starts_with(sharedDirectoryPrefix);
}

// The usable candidates among `candidates`, each directory once, in the order of device and inode.
std::vector<Directory> usableDirectories(const std::vector<std::string>& candidates, uid_t user) {
    std::vector<Directory> usable;
    for (const std::string& candidate : candidates) {
        // The per-user directory is made when missing; an existing one, or one that another user made
        // first, is judged as it is.
        if (isSharedDirectory(candidate) && ::mkdir(candidate.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            continue;
        }
        std::optional<Directory> directory = privateDirectory(candidate, user);
        if (directory && std::none_of(usable.begin(), usable.end(), [&](const Directory& other) {
                return other.device == directory->device && other.inode == directory->inode;
            })) {
            usable.push_back(std::move(*directory));
        }
    }
    std::sort(usable.begin(), usable.end(), [](const Directory& one, const Directory& other) {
        return std::pair(one.device, one.inode) < std::pair(other.device, other.inode);
    });
    return usable;
}

bool sameFile(const struct stat& one, dev_t device, ino_t inode) {
    return one.st_dev == device && one.st_ino == inode;
}

enum class Outcome { claimed, refused, unavailable };

// Locks `name` in `directory` exclusively, creating it when it is missing.
Outcome lockIn(int directory, const std::string& name, uid_t user, FileDescriptor& lock,
               struct stat& opened) {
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

// Binds `name` in the abstract namespace; `inUse` tells whether someone holds it already.
FileDescriptor bindAbstractName(const std::string& name, bool& inUse) {
    inUse = false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] == '\0': the abstract namespace. The name is not NUL-terminated; its length counts.
    if (name.size() + 1 > sizeof address.sun_path) {
        return FileDescriptor();
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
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

// Whether a socket of `user` has `name` bound in the abstract namespace, as the kernel's socket
// diagnostics tell (each socket's name and owner); nothing when they can't be asked. Bounded: the
// kernel answers a dump at once, and a receive timeout guards against a kernel that doesn't.
std::optional<bool> abstractNameBoundBy(const std::string& name, uid_t user) {
    FileDescriptor diagnostics(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    const timeval timeout{1, 0};
    if (!diagnostics ||
        ::setsockopt(diagnostics.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0U;
    query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (posix::retryOnInterrupt([&] {
            return ::sendto(diagnostics.get(), &query, sizeof query, 0,
                            reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        }) != static_cast<ssize_t>(sizeof query)) {
        return std::nullopt;
    }
    bool boundByUser = false;
    std::vector<char> buffer(32768); // operator new's alignment is enough for nlmsghdr
    // A dump lists every socket of the network namespace: bounded by rounds, not by its length.
    for (int round = 0; round < 4096; ++round) {
        const ssize_t received = posix::retryOnInterrupt(
            [&] { return ::recv(diagnostics.get(), buffer.data(), buffer.size(), 0); });
        if (received <= 0) {
            return std::nullopt;
        }
        auto length = static_cast<unsigned>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                return boundByUser;
            }
            if (header->nlmsg_type == NLMSG_ERROR ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                return std::nullopt;
            }
            const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            int attributesLength = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            std::optional<std::string_view> boundName;
            std::optional<uid_t> owner;
            for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1);
                 RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength)) {
                const auto* data = static_cast<const char*>(RTA_DATA(attribute));
                const std::size_t size = RTA_PAYLOAD(attribute);
                if (attribute->rta_type == UNIX_DIAG_NAME) {
                    boundName = std::string_view(data, size);
                } else if (attribute->rta_type == UNIX_DIAG_UID && size == sizeof(std::uint32_t)) {
                    std::uint32_t uid = 0;
                    std::memcpy(&uid, data, sizeof uid);
                    owner = uid;
                }
            }
            // An abstract name: a NUL, then the name, without a terminating NUL.
            if (boundName && boundName->size() == name.size() + 1 && (*boundName)[0] == '\0' &&
                boundName->substr(1) == name && owner == user) {
                boundByUser = true;
            }
        }
    }
    return std::nullopt;
}

// "/proc/self/fd/<directory>/<name>": a socket address inside `directory` that fits sun_path however
// long the directory's own path is.
std::optional<sockaddr_un> addressIn(int directory, const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int written = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s",
                                      directory, name.c_str());
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof address.sun_path) {
        return std::nullopt;
    }
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(written) + 1);
    return address;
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

std::unique_ptr<SoleInstanceClaim> SoleInstanceClaim::take(std::string_view prefix,
                                                           const std::filesystem::path& bundleLocation) {
    std::unique_ptr<SoleInstanceClaim> claim(new SoleInstanceClaim);
    claim->user_ = ::getuid();
    claim->name_ = lockName(prefix, bundleLocation);
    claim->abstractName_ = std::string(prefix) + "/" + std::to_string(claim->user_) + "/" +
                           claim->name_.substr(claim->name_.size() - 16);
    // The process's own environment does not change under it: the candidates are the same at every check.
    claim->candidates_ = candidatePaths(claim->user_);
    for (Directory& directory : usableDirectories(claim->candidates_, claim->user_)) {
        FileDescriptor lock;
        struct stat opened {};
        const Outcome outcome = lockIn(directory.descriptor.get(), claim->name_, claim->user_, lock, opened);
        if (outcome == Outcome::refused) {
            return nullptr;
        }
        if (outcome == Outcome::claimed) {
            claim->locks_.push_back(HeldLock{directory.path, std::move(directory.descriptor),
                                             directory.device, directory.inode, std::move(lock),
                                             opened.st_dev, opened.st_ino});
        }
    }
    bool nameInUse = false;
    claim->abstract_ = bindAbstractName(claim->abstractName_, nameInUse);
    // Without a lock the name decides; with locks only when it is bound by one of the user's own
    // sockets: another instance holds it, whose directories share none with ours (two private runtime
    // directories, neither /run/user/<uid> nor the per-user directory usable).
    if (nameInUse && (claim->locks_.empty() ||
                      abstractNameBoundBy(claim->abstractName_, claim->user_) == std::optional<bool>(true))) {
        return nullptr;
    }
    return claim;
}

bool SoleInstanceClaim::unchanged() const {
    if (!abstract_) {
        return false;
    }
    for (const std::string& path : candidates_) {
        struct stat directory {};
        if (path.empty() || path[0] != '/') {
            continue; // never usable
        }
        if (::lstat(path.c_str(), &directory) != 0) {
            if (errno == ENOENT && !isSharedDirectory(path)) {
                continue; // still not there, still not usable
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
    for (Directory& directory : usableDirectories(candidates_, user_)) {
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
        case Outcome::claimed: {
            HeldLock taken{directory.path,   std::move(directory.descriptor),
                           directory.device, directory.inode,
                           std::move(lock),  opened.st_dev,
                           opened.st_ino};
            if (held != locks_.end()) {
                *held = std::move(taken);
            } else {
                locks_.push_back(std::move(taken));
            }
            break;
        }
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
        (void)::unlinkat(activationDirectory_.get(), (name_ + activationSuffix).c_str(), 0);
    }
    for (const HeldLock& held : locks_) {
        struct stat named {};
        if (::fstatat(held.directory.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(named, held.fileDevice, held.fileInode)) {
            (void)::unlinkat(held.directory.get(), name_.c_str(), 0);
        }
        // The per-user directory goes with the last claim in it (rmdir removes only an empty one). A
        // claimant that opened it just before finds its lock file can't be made there, and takes the
        // directory again at its next check.
        if (isSharedDirectory(held.path)) {
            (void)::rmdir(held.path.c_str());
        }
    }
}

int SoleInstanceClaim::listenForActivation() {
    if (activation_) {
        return activation_.get();
    }
    for (const HeldLock& held : locks_) {
        FileDescriptor directory(::fcntl(held.directory.get(), F_DUPFD_CLOEXEC, 0));
        FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const int passCredentials = 1;
        socklen_t length = 0;
        const std::string name = name_ + activationSuffix;
        std::optional<sockaddr_un> address = addressIn(directory.get(), name, length);
        if (!directory || !socket || !address ||
            ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) !=
                0) {
            continue;
        }
        // What is there under that name was left by a holder that was killed: holding the lock, we own it.
        if (::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            continue;
        }
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), length) == 0) {
            activation_ = std::move(socket);
            activationDirectory_ = std::move(directory);
            return activation_.get();
        }
    }
    return -1;
}

int SoleInstanceClaim::takeActivationRequests() {
    if (!activation_) {
        return 0;
    }
    int requests = 0;
    // Bounded: a flood of datagrams is read a batch at a time, the rest at the next call.
    for (int datagram = 0; datagram < 64; ++datagram) {
        char payload[32];
        iovec vector{payload, sizeof payload};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t received =
            posix::retryOnInterrupt([&] { return ::recvmsg(activation_.get(), &message, 0); });
        if (received < 0) {
            break;
        }
        const cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
            header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            ucred sender{};
            std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
            requests += sender.uid == user_ ? 1 : 0;
        }
    }
    return requests;
}

bool SoleInstanceClaim::requestActivation(std::string_view prefix,
                                          const std::filesystem::path& bundleLocation) {
    const uid_t user = ::getuid();
    const std::string name = lockName(prefix, bundleLocation) + activationSuffix;
    FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        return false;
    }
    for (const Directory& directory : usableDirectories(candidatePaths(user), user)) {
        socklen_t length = 0;
        std::optional<sockaddr_un> address = addressIn(directory.descriptor.get(), name, length);
        if (!address) {
            continue;
        }
        const ssize_t sent = posix::retryOnInterrupt([&] {
            return ::sendto(socket.get(), activationMessage, sizeof activationMessage - 1, MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&*address), length);
        });
        // A full queue: requests are already waiting for the holder, one more adds nothing.
        if (sent >= 0 || errno == EAGAIN) {
            return true;
        }
    }
    return false;
}

} // namespace platform::linux_detail
