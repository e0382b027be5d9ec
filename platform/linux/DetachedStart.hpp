#pragma once
// The detached start of a program (private to platform/linux, and compiled into the runtime writer
// library, which starts the guardian of its application this way): double fork, new session, standard
// streams on /dev/null, working directory "/", the caller's environment; a close-on-exec status pipe
// tells a failed exec from a start (the hand-shake is described in DetachedStart.cpp).
//
// Thread: any. The calling thread's signals are blocked for the duration of the call (and given back as
// they were), so no handler of the caller's runs in the forked copies. One start at a time per process,
// since a process forked meanwhile by another thread that does not exec at once would delay the report
// (see the .cpp). Blocks until the program has exec'd or failed to, which is bounded: no program code
// runs before.

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

namespace platform::linux_detail {

// The started program's process identifier (no longer a child of the caller), or why none started.
struct DetachedProgram {
    pid_t processIdentifier = -1;
    std::error_code error;
};

// Starts `executable` with argv[0] its path and `arguments` after it. `whileHeld`, when given, is
// called with the program's process identifier while the program is known to be alive and waits
// before its exec (to take a pidfd that names it and nothing else); it must not block.
DetachedProgram startDetachedProgram(const std::filesystem::path& executable,
                                     const std::vector<std::string>& arguments,
                                     const std::function<void(pid_t)>& whileHeld = {});

} // namespace platform::linux_detail
