// One instance per bundle and user on Linux: a listening socket in the abstract namespace, named after
// the user and the bundle's directory (device and inode, so copies of a bundle are independent and a
// renamed bundle keeps its claim). The kernel drops the name when the process ends, however it ends,
// so there is no file to create, lock, clean up or find stale. Another user could take the name
// first; the peer credentials of whoever holds it tell that apart from a second instance of our own.

#include "platform/SingleInstance.hpp"
#include "platform/Bundle.hpp"
#include "platform/linux/FileDescriptor.hpp"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

using linux_detail::FileDescriptor;

// The process-lifetime claim: held until exit, never closed.
FileDescriptor& heldClaim() {
    static FileDescriptor* claim = new FileDescriptor;
    return *claim;
}

enum class Holder { ownUser, otherUser, unknown };

// Who listens on `address`. A holder that has bound but not yet listened refuses the connection for a
// moment; it is asked again a few times before it counts as unknown.
Holder holderOf(const sockaddr_un& address, socklen_t length) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Non-blocking: a connection queue that is full answers EAGAIN instead of holding the caller.
        FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!probe) {
            return Holder::unknown;
        }
        int result = 0;
        do {
            result = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length);
        } while (result != 0 && errno == EINTR);
        if (result == 0) {
            ucred credentials{};
            socklen_t size = sizeof credentials;
            if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
                return Holder::unknown;
            }
            return credentials.uid == ::getuid() ? Holder::ownUser : Holder::otherUser;
        }
        if (errno != ECONNREFUSED) {
            return Holder::unknown;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return Holder::unknown;
}

} // namespace

bool claimSoleInstanceOfMainBundle() {
    if (heldClaim()) {
        return true;
    }
    struct stat bundle {};
    if (::stat(Bundle::main().bundleURL().c_str(), &bundle) != 0) {
        return true;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] == '\0': the abstract namespace. The name is not NUL-terminated; its length counts.
    int written = std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "io.kiv.instance/%u/%llx:%llx",
                                static_cast<unsigned>(::getuid()), static_cast<unsigned long long>(bundle.st_dev),
                                static_cast<unsigned long long>(bundle.st_ino));
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof address.sun_path - 1) {
        return true;
    }
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<std::size_t>(written));

    FileDescriptor claim(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!claim) {
        return true;
    }
    if (::bind(claim.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        // Connections are never accepted: a second instance only connects to learn who holds the name,
        // and the queue is long enough for every one that will ever ask.
        if (::listen(claim.get(), SOMAXCONN) != 0) {
            return true;
        }
        heldClaim() = std::move(claim);
        return true;
    }
    if (errno != EADDRINUSE) {
        return true;
    }
    return holderOf(address, length) != Holder::ownUser;
}

} // namespace platform
