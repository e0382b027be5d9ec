// An X display in front of a real one that answers some clients and stalls others, for the alert's
// real-window tests.
//
//   kiv_display_proxy UPSTREAM MODE
//
// UPSTREAM is the number of a running X server's display. The proxy listens on a free display number
// of its own (the abstract socket "/tmp/.X11-unix/X<n>", where Xlib looks first on Linux) and prints
// ":<n>" on one line once it accepts clients. MODE says which connections reach UPSTREAM:
//   firstProcess  the connections of the first process to connect are forwarded; every later
//                 process's connections are accepted and never answered (a display that answers a
//                 trial connection and then stalls the next one)
//   none          every connection is accepted and never answered
// For each connection it then prints "forwarded <pid>" or "held <pid>". It runs until it is killed.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

socklen_t displayAddress(int number, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address.sun_path + 1, name.data(), name.size()); // leading NUL: abstract
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Writes all of `size` bytes; false on a failure other than EINTR.
bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

struct Pair {
    int client;
    int server;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "firstProcess") != 0 && std::strcmp(argv[2], "none") != 0)) {
        std::fprintf(stderr, "usage: kiv_display_proxy UPSTREAM firstProcess|none\n");
        return 2;
    }
    const int upstream = std::atoi(argv[1]);
    const bool forwardFirstProcess = std::strcmp(argv[2], "firstProcess") == 0;

    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        std::perror("socket");
        return 1;
    }
    int number = -1;
    for (int candidate = 30000 + getpid() % 10000, tries = 0; tries < 100; ++candidate, ++tries) {
        sockaddr_un address{};
        const socklen_t length = displayAddress(candidate, address);
        if (bind(listener, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            number = candidate;
            break;
        }
    }
    if (number < 0 || listen(listener, 16) != 0) {
        std::perror("bind or listen");
        return 1;
    }
    if (std::printf(":%d\n", number) < 0 || std::fflush(stdout) != 0) {
        return 1;
    }

    pid_t forwardedProcess = 0;
    std::vector<Pair> pairs;
    std::vector<int> held; // open until the end, never read
    char buffer[65536];
    for (;;) {
        std::vector<pollfd> entries{{listener, POLLIN, 0}};
        for (const Pair& pair : pairs) {
            entries.push_back({pair.client, POLLIN, 0});
            entries.push_back({pair.server, POLLIN, 0});
        }
        if (poll(entries.data(), entries.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::perror("poll");
            return 1;
        }
        // Relay first, over the pairs polled; a pair with a closed or failed end is dropped whole.
        std::vector<Pair> kept;
        for (std::size_t index = 0; index < pairs.size(); ++index) {
            const Pair& pair = pairs[index];
            bool open = true;
            for (const auto& [from, to, revents] :
                 {std::tuple{pair.client, pair.server, entries[1 + 2 * index].revents},
                  std::tuple{pair.server, pair.client, entries[2 + 2 * index].revents}}) {
                if (!open || revents == 0) {
                    continue;
                }
                const ssize_t count = read(from, buffer, sizeof buffer);
                if (count < 0 && errno == EINTR) {
                    continue;
                }
                open = count > 0 && writeAll(to, buffer, static_cast<std::size_t>(count));
            }
            if (open) {
                kept.push_back(pair);
            } else {
                close(pair.client);
                close(pair.server);
            }
        }
        pairs = std::move(kept);

        if ((entries[0].revents & POLLIN) == 0) {
            continue;
        }
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        ucred peer{};
        socklen_t peerLength = sizeof peer;
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) {
            peer.pid = 0;
        }
        if (forwardFirstProcess && forwardedProcess == 0) {
            forwardedProcess = peer.pid;
        }
        const bool forward = forwardFirstProcess && peer.pid == forwardedProcess;
        if (forward) {
            const int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            const socklen_t length = displayAddress(upstream, address);
            if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
                std::perror("connect to the upstream display");
                return 1;
            }
            pairs.push_back({client, server});
        } else {
            held.push_back(client);
        }
        if (std::printf("%s %d\n", forward ? "forwarded" : "held", static_cast<int>(peer.pid)) < 0 ||
            std::fflush(stdout) != 0) {
            return 1;
        }
    }
}
