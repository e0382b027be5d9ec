#pragma once
// The question a launch asks before it starts a bundle (private to platform/linux): does a process
// of the user run from there already?
//
// Thread: any. One call reads the known processes, the exec watch and, when the watch asks for it,
// the whole of /proc; none blocks.

#include "platform/RunningApplication.hpp"

#include <filesystem>
#include <optional>

namespace platform::linux_detail {

// A process of the calling user running from `bundle` (an absolute, resolved and standardized
// location), whatever the identifier its Info.plist names or whether it names one: a known process
// from there first, otherwise the first found by a scan of /proc, in ascending process identifier.
// The scan is left out while the exec watch (ExecWatch.hpp) says that nothing has started running
// from there since a scan found nothing. A process found by the scan is not remembered (the caller
// does that, under the identifier it read).
std::optional<RunningApplication> runningProcessFromBundle(const std::filesystem::path& bundle);

} // namespace platform::linux_detail
