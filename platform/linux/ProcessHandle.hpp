#pragma once
// What a listed RunningApplication keeps on Linux, and how it is made (private to platform/linux).
//
// Thread: any; a Handle is immutable once made and shared by every copy of its RunningApplication.

#include "platform/Posix.hpp"
#include "platform/RunningApplication.hpp"

#include <filesystem>

#include <sys/types.h>

namespace platform {

struct RunningApplication::Handle {
    // A pidfd taken while the process was known to run the executable below; it names that process
    // and no other, whatever happens to the process identifier later. Invalid when pidfds are not
    // available (ENOSYS) or none could be taken; forceTerminate then falls back to kill(2).
    posix::FileDescriptor pidfd;
    // Where the process's executable lay when it was listed: what the kill(2) fallback checks again
    // right before signalling.
    std::filesystem::path executable;
};

namespace linux_detail {

// pidfd_open(pid, 0) through syscall(2) (the C library may lack the wrapper). The descriptor is
// close-on-exec. On failure the result is invalid and `error` holds errno (ENOSYS: no pidfds here;
// ESRCH: no such process).
posix::FileDescriptor openPidfd(pid_t pid, int& error);

} // namespace linux_detail

} // namespace platform
