// The hand-over between two starts of the main application (SoleInstanceClaim.hpp says where the
// socket lies and how it is kept): each datagram carries its sender's credentials, which are checked.

#include "platform/linux/ClaimDirectories.hpp"
#include "platform/linux/SoleInstanceClaim.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::linux_detail {

using posix::FileDescriptor;

namespace {

constexpr char activationMessage[] = "activate";

// "/proc/self/fd/<directory>/<name>": a socket address inside `directory` that fits sun_path however
// long the directory's own path is. NUL-terminated, so its length is the whole structure's.
std::optional<sockaddr_un> addressIn(int directory, const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int written = std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/%s",
                                      directory, name.c_str());
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof address.sun_path) {
        return std::nullopt;
    }
    return address;
}

} // namespace

bool SoleInstanceClaim::activationInPlace() const {
    // Its directory must still be one whose lock is held (not a replaced one), and the name there must
    // still be the socket bound.
    return activation_ && std::ranges::find(locks_, activationDirectoryId_, &HeldLock::id) != locks_.end() &&
           leadsTo(activationDirectory_.get(), name_ + std::string(activationSuffix), activationId_);
}

void SoleInstanceClaim::bindActivation() {
    const std::string name = name_ + std::string(activationSuffix);
    for (const HeldLock& held : locks_) {
        FileDescriptor directory(::fcntl(held.descriptor.get(), F_DUPFD_CLOEXEC, 0));
        FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        const int passCredentials = 1;
        std::optional<sockaddr_un> address = addressIn(directory.get(), name);
        if (!directory || !socket || !address ||
            ::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) !=
                0) {
            continue;
        }
        // What is there under that name was left by a holder that was killed: holding the lock, we own it.
        struct stat bound {};
        if ((::unlinkat(directory.get(), name.c_str(), 0) != 0 && errno != ENOENT) ||
            ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
            ::fstatat(directory.get(), name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        // A socket bound before keeps its number, so that a poll on it stays valid: the new one takes its
        // place (dup3 closes the old).
        if (!activation_) {
            activation_ = std::move(socket);
        } else if (::dup3(socket.get(), activation_.get(), O_CLOEXEC) < 0) {
            continue;
        }
        activationDirectory_ = std::move(directory);
        activationDirectoryId_ = held.id;
        activationId_ = FileId::of(bound);
        return;
    }
}

int SoleInstanceClaim::listenForActivation() {
    listening_ = true;
    if (!activation_) {
        bindActivation();
    }
    return activation_.get();
}

int SoleInstanceClaim::takeActivationRequests() {
    int requests = 0; // none while no socket is bound: recvmsg then fails at once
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
        if (posix::retryOnInterrupt([&] { return ::recvmsg(activation_.get(), &message, 0); }) < 0) {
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
    const std::string name = lockName(prefix, bundleLocation) + std::string(activationSuffix);
    // Without a socket, each send below fails (EBADF): no holder is reached.
    FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Every directory, not the first only: the holder's socket lies beside its first lock, which may be
    // in a directory that comes later here (one this start has and the holder has not).
    for (const ClaimDirectory& directory : usableClaimDirectories(claimCandidatePaths(user), user, false)) {
        std::optional<sockaddr_un> address = addressIn(directory.descriptor.get(), name);
        if (!address) {
            continue;
        }
        const ssize_t sent = posix::retryOnInterrupt([&] {
            return ::sendto(socket.get(), activationMessage, sizeof activationMessage - 1, MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
        });
        // A full queue: requests are already waiting for the holder, one more adds nothing.
        if (sent >= 0 || errno == EAGAIN) {
            return true;
        }
    }
    return false;
}

} // namespace platform::linux_detail
