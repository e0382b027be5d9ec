#pragma once
// The detached start of a program, the way a desktop launch service does it (private to
// platform/linux): double fork, new session, standard streams on /dev/null, working directory "/",
// the caller's environment; a close-on-exec status pipe tells a failed exec from a start. See
// DetachedStart.cpp for the hand-shake.
//
// Thread: any thread whose signals are all blocked (the launch worker); one start at a time per
// process, since a process forked meanwhile by another thread would delay the report (see the .cpp).
// Blocks until the program has exec'd or failed to, which is bounded: no program code runs before.

#include "platform/RunningApplication.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform::linux_detail {

// The started application, or why there is none.
struct LaunchResult {
    std::optional<RunningApplication> application;
    std::error_code error;
};

// Starts `executable` with argv[0] its path and `arguments` after it, as a process of `bundle`. The
// result's handle holds a pidfd of the started process when pidfds are available.
LaunchResult startDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                           const std::filesystem::path& bundle);

} // namespace platform::linux_detail
