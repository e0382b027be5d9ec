#pragma once
// The guardian's one object: the whole supervision state and the tick that acts on it.
//
// Thread: main thread only. The launch completion is the one piece that runs elsewhere, and it only
// hands a block to the main queue. Ownership: the process entry owns the Guardian through a
// shared_ptr (tick() takes a strong reference from it for a pending launch); the application object's
// delegate pointer and the tick timer do not own it.

#include "guardian/RuntimeFiles.hpp"
#include "platform/Application.hpp"
#include "platform/Date.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

class Guardian final : public platform::ApplicationDelegate, public std::enable_shared_from_this<Guardian> {
  public:
    // Computes the initial state; reads no file, creates no directory, starts no timer.
    Guardian();

    // Schedules the repeating tick timer, every supervision::tickInterval (holding the Guardian only
    // weakly), then ticks once.
    void applicationDidFinishLaunching() override;

    // One supervision step: reads the flag, and unless the flag alone decides the tick, finds the
    // instance and reads its heartbeat; hands those facts and the fields below to supervisionStep
    // (SupervisionStep.hpp), stores the state it answers and carries out its action: quit, kill the
    // instance or launch the main application. Never fails; reports nothing.
    void tick();

    // Declaration order is initialisation order. The supervision state (SupervisionState) is the
    // fields from `launching` on, lastTick apart.
    // The main application's bundle: the guardian's own bundle with its last four components removed.
    const std::filesystem::path appURL;
    // $HOME/Library/Application Support/Kiv/Runtime.
    const std::filesystem::path directory;
    // Built once from the two above, so that a tick builds no path: the two files in `directory`, and
    // `appURL` as the instance rule compares it.
    const RuntimeFileLocations runtimeFiles;
    const std::filesystem::path standardizedAppURL;
    // A launch request made by a tick has not completed yet.
    bool launching = false;
    // Start of the current grace period.
    platform::Date lastLaunch = platform::Date::distantPast();
    // When the previous tick started.
    platform::Date lastTick;
    // The instance seen last; 0 until one has been seen.
    std::int32_t lastPID = 0;
    // The runs of readings that said nothing (SupervisionState): heartbeat readings that said nothing
    // about the instance (reads that failed for a reason of their own, records of another copy of
    // Kiv) and whether that run has cost a kill; flag reads that failed. Each is absent (false) after
    // a reading that is not part of it; a wake restarts the two runs, like the grace period.
    std::optional<platform::Date> heartbeatUnreadableSince;
    bool unreadableRunHasKilled = false;
    std::optional<platform::Date> flagUnreadableSince;
};
