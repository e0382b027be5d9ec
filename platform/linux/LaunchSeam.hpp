#pragma once
// Seams in the launch for the platform tests (private to platform/linux; no program sets them).
//
// Two failures of a launch cannot be provoked by any input: the intermediate process dying between
// its fork of the program and its report (the out-of-memory killer, say), and the launch worker's
// thread failing to start (the process at its thread limit). A test reproduces them by setting the
// variables below; in the programs they stay as they are and the launch only tests them.
//
// Thread: set while no launch is under way (before openApplication, after its completion); the launch
// worker reads afterProgramForkedForTesting under the hand-over of its queue, and the intermediate reads its
// forked copy; openApplication reads refuseLaunchThreadForTesting under the queue's mutex.

#include <sys/types.h>

namespace platform::linux_detail {

// Called in the intermediate right after it has forked `program` and before it reports it. It runs
// between fork and exec: async-signal-safe calls only.
extern void (*afterProgramForkedForTesting)(pid_t program);

// When true, the exec watch reads exec events and counts none, as on a system whose execs raise no
// event for a watcher. Set while no launch or listing is under way.
extern bool execEventsDroppedForTesting;

// When true, starting the launch worker's thread fails as if the process were at its thread limit.
// Has an effect only while no worker thread runs yet (it is started once, on the first launch).
extern bool refuseLaunchThreadForTesting;

} // namespace platform::linux_detail
