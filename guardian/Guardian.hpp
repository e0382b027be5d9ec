#pragma once
// The guardian's one object: the whole supervision state and the tick that acts on it.
//
// Thread: main thread only. The launch completion is the one piece that runs elsewhere, and it only
// hands a block to the main queue. Ownership: the process entry owns the Guardian through a
// shared_ptr (tick() takes a strong reference from it for a pending launch); the application object's
// delegate pointer and the tick timer do not own it.

#include "guardian/RuntimeFiles.hpp"
#include "guardian/SupervisionStep.hpp"
#include "platform/Application.hpp"
#include "platform/Date.hpp"

#include <filesystem>
#include <memory>

class Guardian final : public platform::ApplicationDelegate, public std::enable_shared_from_this<Guardian> {
  public:
    // Computes the initial state; reads no file, creates no directory, starts no timer.
    Guardian();

    // Schedules the repeating tick timer, every supervision::tickInterval (holding the Guardian only
    // weakly), then ticks once.
    void applicationDidFinishLaunching() override;

    // One supervision step: reads the flag, and unless the flag alone decides the tick, finds the
    // instance and reads its heartbeat; hands those facts and `state` to supervisionStep
    // (SupervisionStep.hpp), stores the state it answers and carries out its action: quit, kill the
    // instance or launch the main application. Never fails; reports nothing.
    void tick();

    // Declaration order is initialisation order.
    // The main application's bundle: the guardian's own bundle with its last four components removed.
    const std::filesystem::path appURL;
    // $HOME/Library/Application Support/Kiv/Runtime.
    const std::filesystem::path directory;
    // Built once from the two above, so that a tick builds no path: the two files in `directory`, and
    // `appURL` as the instance rule compares it.
    const RuntimeFileLocations runtimeFiles;
    const std::filesystem::path standardizedAppURL;
    // What one tick hands the next (SupervisionStep.hpp): `launching`, `lastLaunch`, `lastPID` and the
    // runs of readings that said nothing. The step answers the new state; only the launch's completion
    // writes it otherwise, to clear `launching`.
    SupervisionState state;
    // When the previous tick started.
    platform::Date lastTick;
};
