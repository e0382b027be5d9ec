// The tick floor: a program that wakes every tick interval and makes exactly the system calls of a warm
// guardian tick, and nothing else, so that the measuring command can show what the guardian pays
// beyond the calls it cannot avoid.
//
//   kiv_tick_floor FLAG HEARTBEAT KIV_PID INFO_PLIST [LOCK_NAME]
//
// A warm tick of the guardian, while a known Kiv runs and is healthy, is (as strace shows it):
//
//   epoll_wait                                  the wake-up
//   openat, fstat, read, read, close            the recovery flag (at most 16 bytes)
//   getpid                                      the instance rule skips the guardian's own process
//   poll, readlink, stat                        the known instance: its pidfd, /proc/<pid>/exe and
//                                               its bundle's Info.plist, confirmed unchanged
//   openat, fstat, read, read, close            the heartbeat (64 bytes or its size plus one)
//
// and, every other tick, before the rest, the re-validation of its sole-instance claim: for each place
// the claim may lie ($XDG_RUNTIME_DIR when set, /run/user/<uid>, /dev/shm/io.kiv-<uid>,
// $HOME/Library/Application Support/Kiv/Claims), an lstat of
// the directory and, where it is there, an fstatat of the lock's name from the directory's descriptor.
// LOCK_NAME is that name ("io.kiv.instance-<hash>", the guardian's lock file); without it the floor
// makes no claim calls, as before the guardian checked its claim.
//
// The wake-up is the guardian's run loop reduced to one timer: an epoll_wait whose timeout, rounded
// up to the millisecond, reaches the next due time on CLOCK_MONOTONIC (read through the vDSO, no
// system call); each due time is the previous one plus the tick interval. The epoll set holds an eventfd that
// nothing signals, as the run loop's holds the main queue's. A periodic timerfd would not do: the
// kernel re-arms it only when its count is read, one read(2) a tick more than the guardian makes.
// The buffers are static and nothing is parsed or decided: the bytes read are dropped. Any call
// that fails, but the claim's (a place that is not there is what the guardian's check finds out),
// ends the program with status 1 and one line on standard error naming the call, so the
// measuring command never reports the cost of a loop that has stopped doing its work. The pidfd is
// taken once, at the start, from KIV_PID, as the guardian takes one when it first lists Kiv.
//
// Single-threaded; ends on SIGTERM or SIGINT with the default action (the kernel releases its
// descriptors, all of which are close-on-exec).

#include "guardian/SupervisionTimings.hpp"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The guardian's bounds: the flag reader keeps at most 16 bytes, the heartbeat reader refuses more
// than 64 KiB and reads one byte past that to tell a file of exactly the limit from a longer one.
constexpr std::size_t flagCap = 16;
constexpr std::size_t heartbeatCap = 64 * 1024 + 1;

// The guardian's tick interval, in nanoseconds.
constexpr auto interval = static_cast<std::int64_t>(supervision::tickInterval * 1e9);

// The places the guardian's claim may lie, in the guardian's order, and a descriptor of each that was
// a directory at the start (-1 for the others).
constexpr int claimPlaces = 4;
char claimPath[claimPlaces][4096];
int claimDirectory[claimPlaces] = {-1, -1, -1, -1};
int claimPlaceCount = 0;
const char* lockName = nullptr;

char flagBuffer[flagCap];
char heartbeatBuffer[heartbeatCap];
char exeLink[64];
char exeTarget[4096];

[[noreturn]] void fail(const char* call) {
    std::fprintf(stderr, "kiv_tick_floor: %s: %s\n", call, std::strerror(errno));
    std::exit(1);
}

std::int64_t monotonicNanoseconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        fail("clock_gettime");
    }
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The guardian's read of a regular file: open, fstat, then reads into a buffer of the size fstat
// reported plus one (at least 64 bytes, at most `cap`) until end of file or a full buffer.
void readFile(const char* path, char* buffer, std::size_t cap) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        fail("open");
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        fail("fstat");
    }
    const std::size_t size = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
    const std::size_t hint = size + 1 > 64 ? size + 1 : 64;
    const std::size_t capacity = hint < cap ? hint : cap;
    std::size_t used = 0;
    while (used < capacity) {
        const ssize_t got = ::read(fd, buffer + used, capacity - used);
        if (got < 0) {
            fail("read");
        }
        if (got == 0) {
            break;
        }
        used += static_cast<std::size_t>(got);
    }
    if (::close(fd) != 0) {
        fail("close");
    }
}

// The claim's check: its outcome is the guardian's business, so a failing call (a place that is not
// there) is part of the work and ends nothing.
void checkClaim() {
    for (int place = 0; place < claimPlaceCount; ++place) {
        struct stat status {};
        (void)::lstat(claimPath[place], &status);
        if (claimDirectory[place] >= 0) {
            (void)::fstatat(claimDirectory[place], lockName, &status, AT_SYMLINK_NOFOLLOW);
        }
    }
}

void addClaimPlace(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length >= sizeof claimPath[0]) {
        std::fprintf(stderr, "kiv_tick_floor: no room for the claim directory %s\n", path);
        std::exit(2);
    }
    std::memcpy(claimPath[claimPlaceCount], path, length + 1);
    // -1 where there is no directory now: the lstat alone, as the guardian makes it there.
    claimDirectory[claimPlaceCount] = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ++claimPlaceCount;
}

void tick(const char* flag, const char* heartbeat, int pidfd, const char* infoPlist, bool withClaim) {
    if (withClaim && lockName != nullptr) {
        checkClaim();
    }
    readFile(flag, flagBuffer, flagCap);

    if (::getpid() <= 0) {
        fail("getpid");
    }
    pollfd ended{pidfd, POLLIN, 0};
    if (::poll(&ended, 1, 0) < 0) {
        fail("poll");
    }
    if (::readlink(exeLink, exeTarget, sizeof exeTarget) < 0) {
        fail("readlink");
    }
    struct stat status {};
    if (::stat(infoPlist, &status) != 0) {
        fail("stat");
    }

    readFile(heartbeat, heartbeatBuffer, heartbeatCap);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: kiv_tick_floor FLAG HEARTBEAT KIV_PID INFO_PLIST [LOCK_NAME]\n");
        return 2;
    }
    const char* flag = argv[1];
    const char* heartbeat = argv[2];
    const char* pidText = argv[3];
    const char* infoPlist = argv[4];

    pid_t pid = 0;
    const char* pidEnd = pidText + std::strlen(pidText);
    if (const auto parsed = std::from_chars(pidText, pidEnd, pid);
        parsed.ec != std::errc{} || parsed.ptr != pidEnd || pid <= 0) {
        std::fprintf(stderr, "kiv_tick_floor: not a process identifier: %s\n", pidText);
        return 2;
    }
    const int linkLength = std::snprintf(exeLink, sizeof exeLink, "/proc/%d/exe", static_cast<int>(pid));
    if (linkLength < 0 || static_cast<std::size_t>(linkLength) >= sizeof exeLink) {
        std::fprintf(stderr, "kiv_tick_floor: no room for /proc/%d/exe\n", static_cast<int>(pid));
        return 2;
    }

    if (argc == 6) {
        lockName = argv[5];
        if (const char* runtime = ::secure_getenv("XDG_RUNTIME_DIR");
            runtime != nullptr && runtime[0] == '/') {
            addClaimPlace(runtime);
        }
        char path[64];
        (void)std::snprintf(path, sizeof path, "/run/user/%u", static_cast<unsigned>(::getuid()));
        addClaimPlace(path);
        (void)std::snprintf(path, sizeof path, "/dev/shm/io.kiv-%u", static_cast<unsigned>(::getuid()));
        addClaimPlace(path);
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
            const std::string claims = std::string(home) + "/Library/Application Support/Kiv/Claims";
            addClaimPlace(claims.c_str());
        }
    }

    // pidfd_open through syscall(2): the C library may lack the wrapper. Close-on-exec by default.
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0) {
        fail("pidfd_open");
    }

    const int queue = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (queue < 0) {
        fail("eventfd");
    }
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        fail("epoll_create1");
    }
    epoll_event wanted{};
    wanted.events = EPOLLIN;
    wanted.data.fd = queue;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, queue, &wanted) != 0) {
        fail("epoll_ctl");
    }

    // The guardian ticks once at its start and then every tick interval after,
    // and checks its claim at every other tick from the second on.
    std::int64_t due = monotonicNanoseconds();
    for (std::uint64_t ticks = 0;; ++ticks) {
        tick(flag, heartbeat, static_cast<int>(pidfd), infoPlist, ticks > 0 && ticks % 2 == 0);
        due += interval;
        for (;;) {
            const std::int64_t remaining = due - monotonicNanoseconds();
            if (remaining <= 0) {
                break;
            }
            epoll_event event{};
            const int timeout = static_cast<int>((remaining + 999'999) / 1'000'000);
            if (::epoll_wait(epoll, &event, 1, timeout) < 0 && errno != EINTR) {
                fail("epoll_wait");
            }
        }
    }
}
