#pragma once
// End-to-end test support: real processes started from installed bundles, watched from outside
// through /proc and the runtime directory.
//
// Every test gets its own scratch directory holding a copy of the installed Kiv.app and a scratch HOME,
// so tests that run in parallel never see each other's Kiv (the guardian identifies Kiv by its bundle
// location) nor each other's runtime files. The test process makes itself a child subreaper: the Kiv
// that the guardian starts detached is re-parented to the test rather than to init, so the test can
// read its exit status and no zombie outlives the test. TearDown kills every process whose executable
// lies under the scratch directory, reaps them and removes the directory, also after a failed assertion.
//
// Thread: the test's. Waits poll with generous deadlines; nothing asserts on durations.

#include "tests/support/Processes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;

// --- /proc, read from outside -------------------------------------------------------------------------

// The executable of `pid`, without a " (deleted)" suffix; nothing for a vanished process or a zombie.
std::optional<std::filesystem::path> executableOf(pid_t pid);
// Whether `pid` exists and is not a zombie.
bool isLive(pid_t pid);
// argv, status fields, descriptor and thread counts of `pid` (tests/support/Processes.hpp).
using testsupport::commandLineOf;
using testsupport::ExitedWith;
using testsupport::openDescriptorCount;
using testsupport::processState;
using testsupport::statusNumber;
using testsupport::threadCount;
// The session identifier of `pid` (/proc/<pid>/stat), or nothing.
std::optional<pid_t> sessionOf(pid_t pid);
// Entries of /proc/<pid>/fd that are pidfds, and those that are not; -1 when unreadable.
int pidfdCount(pid_t pid);
int otherDescriptorCount(pid_t pid);
// Live processes of this user running a Kiv executable (Contents/MacOS/Kiv) from any bundle: what a
// guardian's listing may know of, with one pidfd each.
int liveKivProcessCount();
// Live processes whose executable is `executable`, or lies anywhere below `directory`, ascending.
std::vector<pid_t> processesRunning(const std::filesystem::path& executable);
// Waits until exactly one process runs `executable` and returns its pid; 0 when that does not happen
// within `deadline`.
pid_t awaitTheOnlyProcessRunning(const std::filesystem::path& executable,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(30));
std::vector<pid_t> processesBelow(const std::filesystem::path& directory);

// A supervision timing in seconds (guardian/SupervisionTimings.hpp), as a wait or a deadline.
constexpr std::chrono::milliseconds timing(double seconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds));
}

// --- Waiting --------------------------------------------------------------------------------------------

// testsupport::waitUntil, polling every 100 ms: the conditions here scan /proc or the runtime
// directory, and many of these tests wait side by side.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 30s) {
    return testsupport::waitUntil(condition, deadline, 100ms);
}

// The raw wait status of our child (or adopted orphan) `pid` once it has ended, reaping it; nothing when
// it is still running at the deadline or is not ours to wait for.
std::optional<int> awaitExit(pid_t pid, std::chrono::milliseconds deadline = 30s);

// --- Files ------------------------------------------------------------------------------------------------

// The whole file, or nothing when it can't be read.
std::optional<std::string> readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, const std::string& text);
// "pid" of the heartbeat record in `runtimeDirectory`, when there is a readable one.
std::optional<long long> heartbeatPid(const std::filesystem::path& runtimeDirectory);

// --- Processes ------------------------------------------------------------------------------------------

// Starts `executable` with `arguments` as a child of the test, with the test's environment except HOME
// (and without XDG_CONFIG_HOME, so that configuration falls under that HOME too), standard input from
// /dev/null and standard output and error into the given files. Fails the test and returns 0 when it can't.
pid_t spawn(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
            const std::filesystem::path& home, const std::filesystem::path& standardOutput,
            const std::filesystem::path& standardError);

// --- The fixture ------------------------------------------------------------------------------------------

class GuardianE2e : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Copies the installed Kiv.app to `scratch/<folder>/Kiv.app` and returns the copy's bundle.
    std::filesystem::path copyKiv(const std::string& folder);

    // "recovery-enabled" := "yes", the runtime directory created as Kiv would (mode 0700).
    void switchSupervisionOn();
    // Starts the guardian from the scratch copy as a child of the test; sets `guardian`.
    void startGuardian();
    // Starts the scratch copy's Kiv (or another copy's) with `arguments` as a child of the test.
    pid_t startKiv(const std::vector<std::string>& arguments, const std::filesystem::path& bundle = {});

    // Live Kiv processes from the scratch copy, ascending.
    std::vector<pid_t> kivInstances() const;
    // Waits for a live Kiv from the scratch copy whose pid is not in `known`; 0 when none came.
    pid_t awaitNewKiv(const std::set<pid_t>& known = {}, std::chrono::milliseconds deadline = 60s) const;
    // awaitNewKiv, then its first heartbeat: a healthy instance. Adds a failure and returns 0 when either
    // does not come.
    pid_t awaitHealthyKiv(const std::set<pid_t>& known = {});
    // Waits until the heartbeat record names `pid`.
    bool awaitHeartbeatFrom(pid_t pid, std::chrono::milliseconds deadline = 30s) const;

    std::filesystem::path scratch;          // canonical, private to the test
    std::filesystem::path home;             // HOME of every process the test starts
    std::filesystem::path runtimeDirectory; // home + "Library/Application Support/Kiv/Runtime"
    std::filesystem::path loginEntry;       // home + ".config/autostart/kiv-guardian.desktop"
    std::filesystem::path kivBundle;        // scratch/Applications/Kiv.app
    std::filesystem::path kivExecutable;
    std::filesystem::path guardianExecutable;
    std::filesystem::path guardianOutput; // the guardian's standard output and error
    std::filesystem::path guardianErrors;
    pid_t guardian = 0;

  private:
    // The guardian printed nothing, and nothing but Kiv's files (the runtime files, the login entry)
    // appeared below HOME.
    void expectGuardianQuiet();
    void killEverythingBelowScratch();
    void removeClaimFiles();

    std::filesystem::path installedKiv_;
    std::vector<std::filesystem::path> copies_; // every copyKiv() of the test
};

} // namespace e2e
