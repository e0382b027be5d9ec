#pragma once
// What the Linux layer reads from /proc (private to platform/linux): a process's executable, its state
// and real user, and the list of processes.
//
// Thread: any. Each call reads one /proc entry; none blocks. The process table changes under every
// caller: a process may vanish between two calls, and every function answers "nothing" for it then.

#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform::linux_detail {

// The target of the symbolic link at `path`, whatever its length; nothing when it can't be read.
std::optional<std::string> readSymbolicLink(const char* path);

// The location of the executable of process `pid` as /proc/<pid>/exe shows it, read into `buffer`
// (no allocation): absolute, and without the kernel's " (deleted)" mark, so that an executable that
// was replaced or removed on disk still counts at its path. Empty when the link can't be read (the
// process is gone, a zombie, a kernel thread or another user's) or does not fit; `error` then holds
// the reason (ENAMETOOLONG for a target that is not an absolute path that fits).
std::string_view executableLinkOfProcess(pid_t pid, char (&buffer)[PATH_MAX], int& error);

// The same as a path, for process `pid` and for the calling process (/proc/self/exe).
std::optional<std::filesystem::path> executableOfProcess(pid_t pid);
std::optional<std::filesystem::path> executableOfSelf();

// The fields of /proc/<pid>/status that the layer looks at, each nothing when it can't be read.
struct ProcessStatus {
    // The "Name:" line: the command name, which an exec sets to the first 15 bytes of the file name it
    // was given (and the process may change later), with the kernel's escapes.
    std::string name;
    // The "State:" letter: R, S, D, T, t, Z (zombie), X (dead), ...
    std::optional<char> state;
    // The first (real) user id of the "Uid:" line.
    std::optional<uid_t> realUser;

    // A zombie or dead process, or one whose state can't be read.
    bool hasEnded() const { return !state || *state == 'Z' || *state == 'X' || *state == 'x'; }
};

// The status of process `pid`, read into a buffer on the stack; nothing when the process is gone.
std::optional<ProcessStatus> processStatus(pid_t pid);

// The first argument of process `pid` (argv[0], as the exec was given it or the process has rewritten
// it) from /proc/<pid>/cmdline, which any user can read; nothing when it can't be read.
std::optional<std::string> argumentZeroOfProcess(pid_t pid);

// The value of the field `name` in the text of a /proc/<pid>/status file: what follows "name:" and
// the blanks after it, up to the end of its line. Nothing when the field is absent.
std::optional<std::string_view> statusField(std::string_view status, std::string_view name);

// Where process identifiers stand: the last one handed out in this process's pid namespace
// (/proc/loadavg) and the number of tasks forked since boot (/proc/stat "processes", every thread
// included). A process forked after one reading has an identifier in the cyclic range between it and
// a later one, as long as the forks between them are fewer than the identifiers there are.
struct PidClock {
    pid_t lastPid = 0;
    std::uint64_t forks = 0;
};
std::optional<PidClock> pidClock();

// The numeric entries of /proc (one per process; threads are not listed there), ascending.
std::vector<pid_t> processIdentifiers();

// A test seam: how many times processIdentifiers() has read /proc in this process, which the platform
// tests check a look that should need no scan against. No program reads it.
std::uint64_t processTableReadsForTesting();

} // namespace platform::linux_detail
