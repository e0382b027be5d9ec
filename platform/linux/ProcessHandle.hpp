#pragma once
// What a listed RunningApplication keeps on Linux, how it is made and how it is confirmed later
// (private to platform/linux).
//
// Thread: any; a Handle is immutable once made and shared by every copy of its RunningApplication.
// None of the functions blocks: each reads a few /proc entries or polls a pidfd without waiting.
//
// Process-identifier recycling: the pid read from /proc may belong to a different process by the time
// a pidfd is taken. So the pidfd is taken first and the executable is read again afterwards: if the
// link still shows the same executable, the pidfd names a process that runs it (the one listed, or in
// the worst case another instance of the same application, which is still a correct answer). From
// then on every signal and every confirmation goes through the pidfd and can only concern that
// process.

#include "platform/Posix.hpp"
#include "platform/RunningApplication.hpp"
#include "platform/linux/ProcFs.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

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
    // For a process the workspace started: the pid clock read before the start, after which every
    // identifier of its descendants was handed out.
    std::optional<linux_detail::PidClock> startedAfter;
};

namespace linux_detail {

// pidfd_open(pid, 0) through syscall(2) (the C library may lack the wrapper). The descriptor is
// close-on-exec. On failure the result is invalid and `error` holds errno (ENOSYS: no pidfds here;
// ESRCH: no such process).
posix::FileDescriptor openPidfd(pid_t pid, int& error);

// Whether the process behind `pidfd` has ended: all its threads have exited (a thread-group leader
// that has called pthread_exit while other threads run has not), whether or not it has been reaped.
bool hasEnded(int pidfd);

// Looks at process `pid` during a scan: an application of `user` whose bundle `accepts` takes, with
// a pidfd taken (when pidfds are available) and the recycling check above passed; nothing otherwise.
// A process of `user` whose executable no ordinary user can read (it made itself non-dumpable) is
// placed by what any user can read: an absolute first argument that the command name agrees with.
// When that does not place it either, the result is nothing and `unexamined` true: it may run from
// any bundle.
std::optional<RunningApplication> examine(pid_t pid, uid_t user,
                                          const std::function<bool(const std::filesystem::path&)>& accepts,
                                          bool& unexamined);

// Whether `application`, which has ended, may have left a process of the user behind that runs from
// `bundle` (standardized): a descendant that forked without an exec, as a program that daemonizes
// does. For a process the workspace started, each identifier handed out since its start is examined;
// true when one runs from there or can't be placed, and whenever that can't be told (no pid clock, an
// identifier wrap, or more forks since than are looked through).
bool mayHaveLeftAProcessAt(const RunningApplication& application, std::string_view bundle);

// A listed application whose handle holds a pidfd, still as it was listed: not ended, and running the
// executable it was seen with.
bool stillRuns(const RunningApplication& application);

} // namespace linux_detail

} // namespace platform
