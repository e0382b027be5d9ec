// The claim's abstract name and the socket-diagnostics query (AbstractName.hpp).

#include "platform/linux/AbstractName.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace platform::linux_detail {

using posix::FileDescriptor;

namespace {

// Whether a socket of `user` has `name` bound in the abstract namespace; false too when the kernel's
// socket diagnostics can't be asked.
bool boundBy(const std::string& name, uid_t user) {
    FileDescriptor diagnostics(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    const timeval timeout{1, 0};
    if (!diagnostics ||
        ::setsockopt(diagnostics.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return false;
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
        return false;
    }
    const std::string abstractName = '\0' + name; // as the kernel tells it: no terminating NUL
    bool boundByUser = false;
    std::vector<char> buffer(32768); // operator new's alignment is enough for nlmsghdr
    // A dump lists every socket of the network namespace: bounded by rounds, not by its length.
    for (int round = 0; round < 4096; ++round) {
        const ssize_t received = posix::retryOnInterrupt(
            [&] { return ::recv(diagnostics.get(), buffer.data(), buffer.size(), 0); });
        if (received <= 0) {
            return false;
        }
        auto length = static_cast<unsigned>(received);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                return boundByUser;
            }
            if (header->nlmsg_type == NLMSG_ERROR ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                return false;
            }
            const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            int attributesLength = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
            bool named = false;
            bool owned = false;
            for (auto* attribute = reinterpret_cast<const rtattr*>(message + 1);
                 RTA_OK(attribute, attributesLength); attribute = RTA_NEXT(attribute, attributesLength)) {
                const std::string_view data(static_cast<const char*>(RTA_DATA(attribute)),
                                            RTA_PAYLOAD(attribute));
                if (attribute->rta_type == UNIX_DIAG_NAME) {
                    named = data == abstractName;
                } else if (attribute->rta_type == UNIX_DIAG_UID && data.size() == sizeof(std::uint32_t)) {
                    std::uint32_t uid = 0;
                    std::memcpy(&uid, data.data(), sizeof uid);
                    owned = uid == user;
                }
            }
            boundByUser = boundByUser || (named && owned);
        }
    }
    return false;
}

} // namespace

bool bindAbstractName(const std::string& name, uid_t user, FileDescriptor& bound) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path[0] == '\0': the abstract namespace. The name is not NUL-terminated; its length counts.
    if (name.size() + 1 > sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket && ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        bound = std::move(socket);
        return false;
    }
    return socket && errno == EADDRINUSE && boundBy(name, user);
}

} // namespace platform::linux_detail
