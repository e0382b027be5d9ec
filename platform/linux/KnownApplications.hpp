#pragma once
// The processes the Linux layer remembers, the way a desktop launch service does (private to
// platform/linux).
//
// One process-wide list, behind its own mutex and safe from any thread: the processes that a listing
// found or the workspace launched, in the order they became known, each with the identifier it is
// known under and as the RunningApplication it was listed or launched as (with the pidfd it was taken
// with). A listing confirms them before it scans /proc (RunningApplication.cpp) and forgets the ones
// that no longer hold. (The bundles it knows are in KnownBundles.hpp.)

#include "platform/RunningApplication.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::linux_detail {

// A known process with the identifier it is known under.
using KnownProcess = std::pair<std::string, RunningApplication>;

// Appends `application` (which has a bundle location and a handle holding a pidfd) to the known
// processes of `bundleIdentifier` unless one with its process identifier is known already there. Its
// bundle location is standardized here, once: every later comparison uses it as stored.
void rememberProcess(const std::string& bundleIdentifier, RunningApplication application);

// The known processes of `bundleIdentifier` (of any identifier when it is empty) in the order they
// became known, each with the identifier it is known under, or only those whose bundle lies at
// `bundle` (standardized): the others are not copied.
std::vector<KnownProcess> knownProcesses(std::string_view bundleIdentifier,
                                         std::optional<std::string_view> bundle = std::nullopt);

// Drops `application` (one that knownProcesses produced, told by its handle) from the known processes
// of `bundleIdentifier`: it ended, exec'd into another program, or its bundle no longer names that
// identifier.
void forgetProcess(std::string_view bundleIdentifier, const RunningApplication& application);

} // namespace platform::linux_detail
