#pragma once
// A seam in the detached start for the platform tests (private to platform/linux; no program sets it).
//
// The one failure of a launch that no input can provoke is the intermediate process dying between its
// fork of the program and its report (the out-of-memory killer, say). A test reproduces it by setting
// the hook below; in the programs it stays null and the intermediate only tests it.
//
// Thread: set while no launch is under way (before openApplication, after its completion); the launch
// worker reads it under the hand-over of its queue, and the intermediate reads its forked copy.

#include <sys/types.h>

namespace platform::linux_detail {

// Called in the intermediate right after it has forked `program` and before it reports it. It runs
// between fork and exec: async-signal-safe calls only.
extern void (*afterProgramForked)(pid_t program);

} // namespace platform::linux_detail
