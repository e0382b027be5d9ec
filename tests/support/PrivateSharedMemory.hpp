#pragma once
// Fresh tmpfs mounts on /dev/shm and /run/user for the calling process alone, so that a test of the
// one-instance claim can squat, remove and fill them without touching the machine's or another test's.
//
// Header-only; include it as "tests/support/PrivateSharedMemory.hpp". Call it once, first thing in a
// test's process (each test of these binaries runs in a process of its own), before any thread starts.
// As root: a mount namespace of its own. Otherwise: a user namespace that maps the user to itself
// (its uid stays what it was, and so does everything it creates as seen from outside) with a mount
// namespace in it, where that is allowed.

#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

namespace testsupport {

namespace detail {

inline bool writeSmallFile(const char* path, const std::string& text) {
    const int file = ::open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(file) == 0 && written;
}

} // namespace detail

// Whether the process now has /dev/shm and /run/user of its own.
inline bool enterPrivateSharedMemory() {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0) {
            return false;
        }
    } else {
        const uid_t user = ::getuid();
        const gid_t group = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !detail::writeSmallFile("/proc/self/uid_map",
                                    std::to_string(user) + " " + std::to_string(user) + " 1") ||
            !detail::writeSmallFile("/proc/self/setgroups", "deny") ||
            !detail::writeSmallFile("/proc/self/gid_map",
                                    std::to_string(group) + " " + std::to_string(group) + " 1")) {
            return false;
        }
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755") == 0 &&
           ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0;
}

} // namespace testsupport
