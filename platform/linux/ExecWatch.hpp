#pragma once
// Whether a process can have started running from a bundle since the last look at /proc (private to
// platform/linux).
//
// No process comes to run a bundle's executable without an exec of that file: a fork only copies a
// process that runs it already. So after a full scan has found none running from a bundle, and while
// no exec of its executables has happened since, none runs from there but the ones the workspace
// started and tracks through their pidfds. The watch learns of every exec of the files in
// `Contents/MacOS` through fanotify's exec-open event, raised for the file itself whatever path or hard
// link the exec went through. Not inotify: it merges identical unread events, so two execs at once
// would read as one and a launch could not tell its own exec from another's; fanotify keeps different
// processes' events apart, also for an unprivileged listener (which sees no process identifiers).
//
// What makes the next looks scan in full: a change of Contents/MacOS or of a watched file's identity
// (one stat per file at every look), a queue overflow, a look at another bundle, a launch whose exec it
// did not see, a process from the bundle that cannot be tracked, and a known process that ends (it may
// have left a child behind), unless the workspace started it and none of the identifiers handed out
// since runs from the bundle (ProcessHandle.hpp). fanotify reports an exec at the open, before /proc
// shows the new executable, so a scan counts only when it starts a settling time (1 s) after the watch
// was set and answers only for the events read a settling time before it. A scan that met a process
// of the user it could not examine found "something", not nothing.
//
// One watch at a time per process, on the last bundle asked about, over one fanotify descriptor
// (close-on-exec, nonblocking) held for the life of the process. Without fanotify (an older kernel, a
// refusal, a file system without file handles) every look scans.
//
// Thread: any; one mutex guards the state. No call blocks: the reads are nonblocking and bounded by
// the kernel's queue.

#include <cstdint>
#include <filesystem>

namespace platform::linux_detail {

// One look at the bundle at `bundle` (absolute and standardized: the location that the looking scan
// compares with).
struct ExecWatchLook {
    // False: no process has started running from the bundle since the last full scan that found
    // none there, apart from the ones the workspace started and tracks. True: scan in full.
    bool scanNeeded = true;
    std::uint64_t generation = 0;
    std::uint64_t eventsCovered = 0;
    std::int64_t startedAtNanoseconds = 0;
};
ExecWatchLook lookForExecs(const std::filesystem::path& bundle);

// The full scan that `look` asked for has ended; `foundAny`: it found a process of the user running
// from the bundle (whatever its bundle's identifier), or one it could not examine to the end.
void scanEnded(const ExecWatchLook& look, bool foundAny);

// Something may run untracked now: a known process was dropped while it may still run, or one has
// ended and may have left a child behind that runs on without an exec (a program that daemonizes).
// The next look scans.
void forgetNoExecs();

// A launch of the bundle's executable by this process: taken right before the start (after the
// look), ended right after it, with whether the program exec'd and whether it stays tracked through
// a pidfd. One exec seen in between, and only one, is the launch's own. Launches of one process do
// not overlap (the workspace's one worker).
struct ExecWatchLaunch {
    std::uint64_t generation = 0;
    std::uint64_t eventsBefore = 0;
};
ExecWatchLaunch launchStarting(const std::filesystem::path& bundle);
void launchEnded(const ExecWatchLaunch& launch, bool execed, bool tracked);

} // namespace platform::linux_detail
