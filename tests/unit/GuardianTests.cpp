// Guardian on the fake platform: construction, the launch callback, and the tick, as timelines with
// made-up instants. The fake's wall clock starts at T = 1'000'000'000 s and its uptime at 1000 s;
// advance() moves both together.

#include "guardian/Guardian.hpp"

#include "contract/MainApplication.hpp"
#include "guardian/SupervisionTimings.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/fake/FakePlatform.hpp"
#include "tests/support/DescriptorTableFull.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fake = platform::fake;
namespace fs = std::filesystem;

const fs::path kivBundle = "/Applications/Kiv.app";
const fs::path guardianBundle = "/Applications/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app";
constexpr std::int32_t ownPID = 4242;
constexpr double T = 1'000'000'000.0;
using supervision::gracePeriod;
using supervision::heartbeatLimit;
using supervision::launchCooldown;
using supervision::tickInterval;
using supervision::wakeThreshold;

std::vector<fake::ScriptedApplication> kivAt(const fs::path& bundle, std::vector<std::int32_t> pids) {
    std::vector<fake::ScriptedApplication> applications;
    for (std::int32_t pid : pids) {
        applications.push_back({std::string(contract::bundleIdentifier), bundle, pid});
    }
    return applications;
}

class GuardianTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        home = scratch.path();
        runtime = home / "Library/Application Support/Kiv/Runtime";
        fs::create_directories(runtime);
        fake::setHomeDirectory(home);
        fake::setMainBundleURL(guardianBundle);
        fake::setProcessIdentifier(ownPID);
        setFlag("yes");
    }
    void TearDown() override {
        guardian.reset();
        fake::reset();
    }

    void setFlag(const std::string& content) { std::ofstream(runtime / "recovery-enabled") << content; }

    // A heartbeat that `pid` wrote `age` seconds ago, on the uptime clock.
    void writeHeartbeat(std::int64_t pid, double age) {
        nlohmann::json record = {{"pid", pid}, {"uptime", platform::ProcessInfo::systemUptime() - age}};
        std::ofstream(runtime / "heartbeat.json") << record.dump();
    }

    static double now() { return platform::Date::now().timeIntervalSince1970; }

    void makeGuardian() { guardian = std::make_shared<Guardian>(); }

    // Moves the clock on and ticks, as the repeating timer would.
    void tickAfter(double seconds) {
        fake::advance(seconds);
        guardian->tick();
    }

    testsupport::ScratchDirectory scratch{"kiv-guardian-test"};
    fs::path home;
    fs::path runtime;
    std::shared_ptr<Guardian> guardian;
};

// ---- Construction and the launch callback ----

TEST_F(GuardianTest, ConstructionComputesLocationsAndInitialStateWithoutTouchingAnything) {
    fake::setMainBundleURL("/Applications/Kiv.app/A/B/C/G.app");
    fake::setHomeDirectory("/Users/u");
    fake::setNow(T);
    makeGuardian();

    EXPECT_EQ(guardian->appURL, fs::path("/Applications/Kiv.app"));
    EXPECT_EQ(guardian->directory, fs::path("/Users/u/Library/Application Support/Kiv/Runtime"));
    EXPECT_FALSE(guardian->state.launching);
    EXPECT_EQ(guardian->state.lastPID, 0);
    EXPECT_LT(guardian->state.lastLaunch.timeIntervalSince1970, -6.2e10); // before any real date
    EXPECT_EQ(guardian->lastTick.timeIntervalSince1970, T);
    EXPECT_TRUE(fake::scheduledTimers().empty());
    EXPECT_EQ(fake::runningApplicationsLookups(), 0);
}

TEST_F(GuardianTest, LaunchCallbackSchedulesRepeatingTimerAndTicksAtOnce) {
    makeGuardian();
    fake::advance(1.0);
    guardian->applicationDidFinishLaunching();

    const auto timers = fake::scheduledTimers();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].interval, tickInterval);
    EXPECT_TRUE(timers[0].repeats);
    // The first tick ran inside the callback: it looked Kiv up and launched it.
    EXPECT_EQ(fake::runningApplicationsLookups(), 1);
    EXPECT_EQ(guardian->lastTick.timeIntervalSince1970, now());
    EXPECT_EQ(fake::launchRequests().size(), 1u);

    // Each firing ticks again.
    fake::advance(tickInterval);
    EXPECT_EQ(fake::fireTimers(), 1u);
    EXPECT_EQ(fake::runningApplicationsLookups(), 2);
}

TEST_F(GuardianTest, TimerFiringAfterTheGuardianIsGoneDoesNothing) {
    // Kiv runs, so no launch completion holds the Guardian either.
    fake::setRunningApplications(kivAt(kivBundle, {100}));
    makeGuardian();
    guardian->applicationDidFinishLaunching();
    const int lookups = fake::runningApplicationsLookups();
    std::weak_ptr<Guardian> weak = guardian;
    guardian.reset();
    ASSERT_TRUE(weak.expired()) << "the timer must not own the Guardian";

    fake::advance(tickInterval);
    EXPECT_EQ(fake::fireTimers(), 1u);
    EXPECT_EQ(fake::runningApplicationsLookups(), lookups);
    EXPECT_EQ(fake::terminateCount(), 0);
}

// ---- The road of a hung main application ----

TEST_F(GuardianTest, HungInstanceIsKilledThenReplacedAfterCooldown) {
    fake::setNow(T);
    makeGuardian();
    fake::setRunningApplications(kivAt(kivBundle, {100}));

    // T+3: pid 100 is new. Grace period starts: lastLaunch = T+3. Kiv hangs from here on; its last
    // heartbeat stays at T-12.
    writeHeartbeat(100, 12.0);
    tickAfter(tickInterval);
    EXPECT_EQ(guardian->state.lastPID, 100);
    EXPECT_EQ(guardian->state.lastLaunch.timeIntervalSince1970, T + 3);

    // T+6 .. T+60: inside the grace period (launchAge 3 .. 57 s): nothing, whatever the heartbeat.
    for (int tick = 0; tick < 19; ++tick) {
        tickAfter(tickInterval);
    }
    EXPECT_EQ(now(), T + 60);
    EXPECT_TRUE(fake::forceTerminated().empty());

    // Road 1, T+63: same pid, heartbeat 75 s old, launchAge 60 s, a whole grace period: replaceUnresponsive.
    tickAfter(tickInterval);
    EXPECT_EQ(fake::forceTerminated(), std::vector<std::int32_t>{100});
    EXPECT_EQ(guardian->state.lastLaunch.timeIntervalSince1970, T + 63);
    EXPECT_TRUE(fake::launchRequests().empty()) << "no launch in the tick that kills";

    // Road 2, T+66: gone; launch, but only 3 s since lastLaunch: nothing.
    fake::setRunningApplications({});
    tickAfter(tickInterval);
    EXPECT_TRUE(fake::launchRequests().empty());
    EXPECT_FALSE(guardian->state.launching);

    // Road 3, T+69: 6 s since lastLaunch: launch request at appURL, in the background.
    tickAfter(tickInterval);
    ASSERT_EQ(fake::launchRequests().size(), 1u);
    const auto& request = fake::launchRequests()[0];
    EXPECT_EQ(request.applicationURL, kivBundle);
    EXPECT_FALSE(request.configuration.activates);
    EXPECT_EQ(request.configuration.arguments, std::vector<std::string>{"--background"});
    EXPECT_TRUE(guardian->state.launching);
    EXPECT_EQ(guardian->state.lastLaunch.timeIntervalSince1970, T + 69);

    // The completion only queues a block; the block clears `launching`.
    fake::completeLaunch(0, 200);
    EXPECT_TRUE(guardian->state.launching);
    EXPECT_EQ(fake::drainMainQueue(), 1u);
    EXPECT_FALSE(guardian->state.launching);
    EXPECT_EQ(guardian->state.lastLaunch.timeIntervalSince1970, T + 69) << "the completion leaves lastLaunch";

    // Road 4, T+72: the new instance starts a fresh grace period.
    fake::setRunningApplications(kivAt(kivBundle, {200}));
    tickAfter(tickInterval);
    EXPECT_EQ(guardian->state.lastPID, 200);
    EXPECT_EQ(guardian->state.lastLaunch.timeIntervalSince1970, T + 72);
    EXPECT_EQ(fake::forceTerminated().size(), 1u);
    EXPECT_EQ(fake::launchRequests().size(), 1u);

    // T+132: past the grace period with a fresh heartbeat: left alone.
    writeHeartbeat(200, 1.0);
    for (int tick = 0; tick < 20; ++tick) {
        tickAfter(tickInterval);
        writeHeartbeat(200, 1.0);
    }
    EXPECT_EQ(now(), T + 132);
    EXPECT_EQ(fake::forceTerminated().size(), 1u);
}

TEST_F(GuardianTest, WakeRestartsTheGracePeriodAndDelaysTheLaunch) {
    fake::setNow(T);
    makeGuardian();
    // T+20: 20 s since the last tick (> 12): a wake. lastLaunch = T+20, no launch.
    tickAfter(20.0);
    EXPECT_EQ(guardian->state.lastLaunch.timeIntervalSince1970, T + 20);
    EXPECT_TRUE(fake::launchRequests().empty());
    // T+23: 3 s after the wake: not past the cooldown.
    tickAfter(tickInterval);
    EXPECT_TRUE(fake::launchRequests().empty());
    // T+26: 6 s after the wake: launch.
    tickAfter(tickInterval);
    EXPECT_EQ(fake::launchRequests().size(), 1u);
}

TEST_F(GuardianTest, FailedLaunchIsRetriedAfterTheCooldown) {
    fake::setNow(T);
    makeGuardian();
    tickAfter(tickInterval); // T+3: first launch request
    ASSERT_EQ(fake::launchRequests().size(), 1u);
    fake::completeLaunch(0, std::nullopt); // the workspace reports an error
    fake::drainMainQueue();
    EXPECT_FALSE(guardian->state.launching);

    tickAfter(tickInterval); // T+6: 3 s since the request
    EXPECT_EQ(fake::launchRequests().size(), 1u);
    tickAfter(tickInterval); // T+9: 6 s
    EXPECT_EQ(fake::launchRequests().size(), 2u);
}

TEST_F(GuardianTest, PendingCompletionKeepsTheGuardianAliveUntilItsBlockRuns) {
    makeGuardian();
    tickAfter(tickInterval);
    ASSERT_EQ(fake::launchRequests().size(), 1u);
    std::weak_ptr<Guardian> weak = guardian;
    guardian.reset();
    EXPECT_FALSE(weak.expired());

    fake::completeLaunch(0, 300);
    EXPECT_FALSE(weak.expired()) << "the queued block still holds it";
    EXPECT_EQ(fake::drainMainQueue(), 1u);
    EXPECT_TRUE(weak.expired());
}

// ---- One tick, from a stated state and world to its outcome ----

struct TickCase {
    const char* name;
    // World.
    const char* flag = "yes";
    std::vector<fake::ScriptedApplication> running = {};
    std::optional<std::pair<std::int64_t, double>> heartbeat = {}; // pid, age in seconds
    // State before the tick, relative to the tick's now.
    double sinceLastTick = tickInterval;
    std::optional<double> sinceLastLaunch = {}; // absent: the distant past
    bool launching = false;
    std::int32_t lastPID = 0;
    // Outcome.
    bool terminates = false;
    std::size_t launches = 0;
    std::vector<std::int32_t> kills = {};
    std::int32_t lastPIDAfter = 0;
    bool lastLaunchMovesToNow = false;
    bool launchingAfter = false;
};

void PrintTo(const TickCase& tickCase, std::ostream* out) {
    *out << tickCase.name;
}

class GuardianTickTest : public GuardianTest, public ::testing::WithParamInterface<TickCase> {};

TEST_P(GuardianTickTest, OneTick) {
    const TickCase& c = GetParam();
    fake::setNow(T);
    makeGuardian();
    fake::setNow(T + 100);
    guardian->lastTick = platform::Date{T + 100 - c.sinceLastTick};
    if (c.sinceLastLaunch) {
        guardian->state.lastLaunch = platform::Date{T + 100 - *c.sinceLastLaunch};
    }
    const platform::Date lastLaunchBefore = guardian->state.lastLaunch;
    guardian->state.launching = c.launching;
    guardian->state.lastPID = c.lastPID;
    setFlag(c.flag);
    if (c.heartbeat) {
        writeHeartbeat(c.heartbeat->first, c.heartbeat->second);
    }
    fake::setRunningApplications(c.running);

    guardian->tick();

    EXPECT_EQ(guardian->lastTick.timeIntervalSince1970, T + 100) << "lastTick moves in every tick";
    EXPECT_EQ(fake::terminateCount(), c.terminates ? 1 : 0);
    if (c.terminates) {
        EXPECT_EQ(fake::runningApplicationsLookups(), 0) << "the gate comes before any look-up";
    }
    EXPECT_EQ(fake::launchRequests().size(), c.launches);
    for (const auto& request : fake::launchRequests()) {
        EXPECT_EQ(request.applicationURL, kivBundle);
    }
    EXPECT_EQ(fake::forceTerminated(), c.kills);
    EXPECT_EQ(guardian->state.lastPID, c.lastPIDAfter);
    EXPECT_EQ(guardian->state.lastLaunch,
              c.lastLaunchMovesToNow ? platform::Date{T + 100} : lastLaunchBefore);
    EXPECT_EQ(guardian->state.launching, c.launchingAfter);
}

const std::string kiv(contract::bundleIdentifier);
const fake::ScriptedApplication kiv100{kiv, kivBundle, 100};

INSTANTIATE_TEST_SUITE_P(
    Edges, GuardianTickTest,
    ::testing::Values(
        TickCase{
            .name = "flagOffTerminatesBeforeLookup", .flag = "no", .running = {kiv100}, .terminates = true},
        TickCase{.name = "flagWithLineEndTerminates", .flag = "yes\n", .terminates = true},
        TickCase{.name = "flagEmptyTerminates", .flag = "", .terminates = true},
        TickCase{.name = "gapOfExactly12IsNoWake",
                 .sinceLastTick = wakeThreshold,
                 .launches = 1,
                 .lastLaunchMovesToNow = true,
                 .launchingAfter = true},
        TickCase{
            .name = "gapAbove12IsWake", .sinceLastTick = wakeThreshold + 0.001, .lastLaunchMovesToNow = true},
        TickCase{.name = "wakeWithStaleInstanceKillsNothing",
                 .running = {kiv100},
                 .sinceLastTick = 30.0,
                 .sinceLastLaunch = 500.0,
                 .lastPID = 100,
                 .lastPIDAfter = 100,
                 .lastLaunchMovesToNow = true},
        TickCase{.name = "launchExactly5AfterLastLaunchDoesNothing", .sinceLastLaunch = launchCooldown},
        TickCase{.name = "launchJustPast5Launches",
                 .sinceLastLaunch = launchCooldown + 0.001,
                 .launches = 1,
                 .lastLaunchMovesToNow = true,
                 .launchingAfter = true},
        TickCase{.name = "launchingBlocksLaunchAndKeepsLastLaunch",
                 .sinceLastLaunch = 30.0,
                 .launching = true,
                 .launchingAfter = true},
        TickCase{.name = "samePIDKeepsLastLaunch",
                 .running = {kiv100},
                 .heartbeat = {{100, 1.0}},
                 .sinceLastLaunch = 30.0,
                 .lastPID = 100,
                 .lastPIDAfter = 100},
        TickCase{.name = "newPIDStartsGracePeriod",
                 .running = {{kiv, kivBundle, 101}},
                 .sinceLastLaunch = 500.0,
                 .lastPID = 100,
                 .lastPIDAfter = 101,
                 .lastLaunchMovesToNow = true},
        TickCase{.name = "firstInstanceSeenCountsAsNew",
                 .running = {kiv100},
                 .lastPIDAfter = 100,
                 .lastLaunchMovesToNow = true},
        TickCase{.name = "instanceElsewhereIsNotCountedAndLaunchGoesToAppURL",
                 .running = {{kiv, "/Users/u/Downloads/Kiv.app", 100}},
                 .launches = 1,
                 .lastLaunchMovesToNow = true,
                 .launchingAfter = true},
        TickCase{.name = "locationsCompareStandardized",
                 .running = {{kiv, "/Applications/./Other/../Kiv.app/", 100}},
                 .lastPIDAfter = 100,
                 .lastLaunchMovesToNow = true},
        // Nothing but one trailing separator: the comparison that needs no copy must not take it.
        TickCase{.name = "locationWithOneTrailingSeparatorIsTheSame",
                 .running = {{kiv, "/Applications/Kiv.app/", 100}},
                 .lastPIDAfter = 100,
                 .lastLaunchMovesToNow = true},
        TickCase{.name = "instanceWithoutLocationIsNotCounted",
                 .running = {{kiv, std::nullopt, 100}},
                 .launches = 1,
                 .lastLaunchMovesToNow = true,
                 .launchingAfter = true},
        TickCase{.name = "otherIdentifierIsNotCounted",
                 .running = {{"io.kiv.mac", kivBundle, 100}},
                 .launches = 1,
                 .lastLaunchMovesToNow = true,
                 .launchingAfter = true},
        TickCase{.name = "onlyFirstMatchCounts",
                 .running = {{kiv, kivBundle, 300}, {kiv, kivBundle, 100}},
                 .heartbeat = {{100, 1.0}},
                 .sinceLastLaunch = 500.0,
                 .lastPID = 300,
                 .kills = {300},
                 .lastPIDAfter = 300,
                 .lastLaunchMovesToNow = true},
        TickCase{.name = "ownPIDIsSkipped",
                 .running = {{kiv, kivBundle, ownPID}, {kiv, kivBundle, 100}},
                 .lastPIDAfter = 100,
                 .lastLaunchMovesToNow = true},
        TickCase{.name = "staleHeartbeatPastGraceKillsWithoutLaunch",
                 .running = {kiv100},
                 .heartbeat = {{100, heartbeatLimit}},
                 .sinceLastLaunch = gracePeriod,
                 .lastPID = 100,
                 .kills = {100},
                 .lastPIDAfter = 100,
                 .lastLaunchMovesToNow = true},
        TickCase{.name = "heartbeatOfAnotherProcessCountsAsNone",
                 .running = {kiv100},
                 .heartbeat = {{101, 1.0}},
                 .sinceLastLaunch = 61.0,
                 .lastPID = 100,
                 .kills = {100},
                 .lastPIDAfter = 100,
                 .lastLaunchMovesToNow = true},
        // Another copy of Kiv (a process of the user from a bundle with Kiv's identifier elsewhere)
        // writes the same heartbeat file: its record says nothing about the instance, no kill on it.
        TickCase{.name = "heartbeatOfAnotherCopyOfKivKillsNothing",
                 .running = {kiv100, {kiv, "/opt/Kiv.app", 101}},
                 .heartbeat = {{101, 1.0}},
                 .sinceLastLaunch = 61.0,
                 .lastPID = 100,
                 .lastPIDAfter = 100},
        // A second process of Kiv's own bundle is no other copy: its record is another process's.
        TickCase{.name = "heartbeatOfASecondProcessOfTheBundleCountsAsNone",
                 .running = {kiv100, {kiv, kivBundle, 101}},
                 .heartbeat = {{101, 1.0}},
                 .sinceLastLaunch = 61.0,
                 .lastPID = 100,
                 .kills = {100},
                 .lastPIDAfter = 100,
                 .lastLaunchMovesToNow = true},
        // A process elsewhere with another identifier is no copy of Kiv either.
        TickCase{.name = "heartbeatOfAnotherApplicationCountsAsNone",
                 .running = {kiv100, {"io.kiv.mac", "/opt/Kiv.app", 101}},
                 .heartbeat = {{101, 1.0}},
                 .sinceLastLaunch = 61.0,
                 .lastPID = 100,
                 .kills = {100},
                 .lastPIDAfter = 100,
                 .lastLaunchMovesToNow = true},
        TickCase{.name = "freshHeartbeatPastGraceWaits",
                 .running = {kiv100},
                 .heartbeat = {{100, 59.9}},
                 .sinceLastLaunch = 61.0,
                 .lastPID = 100,
                 .lastPIDAfter = 100},
        TickCase{.name = "insideGraceWithoutHeartbeatWaits",
                 .running = {kiv100},
                 .sinceLastLaunch = 59.0,
                 .lastPID = 100,
                 .lastPIDAfter = 100},
        TickCase{.name = "lastLaunchInTheFutureWaits",
                 .running = {kiv100},
                 .sinceLastLaunch = -5.0,
                 .lastPID = 100,
                 .lastPIDAfter = 100},
        TickCase{.name = "nothingRunningAndLastLaunchInTheFutureDoesNotLaunch", .sinceLastLaunch = -5.0},
        // The wall clock set back since the previous tick: a wake, whatever the size of the step.
        TickCase{.name = "clockSetBackAnHourIsAWake",
                 .sinceLastTick = -3600.0,
                 .sinceLastLaunch = -3590.0,
                 .lastLaunchMovesToNow = true},
        TickCase{.name = "clockSetBackHalfASecondIsAWake",
                 .running = {kiv100},
                 .sinceLastTick = -0.5,
                 .sinceLastLaunch = 500.0,
                 .lastPID = 100,
                 .lastPIDAfter = 100,
                 .lastLaunchMovesToNow = true},
        TickCase{.name = "noTimeSinceTheLastTickIsNoWake",
                 .sinceLastTick = 0.0,
                 .launches = 1,
                 .lastLaunchMovesToNow = true,
                 .launchingAfter = true}),
    [](const ::testing::TestParamInfo<TickCase>& info) { return std::string(info.param.name); });

// Clock steps, as timelines. The uptime clock (heartbeats) runs on; only the wall clock jumps.
void stepWallClock(double seconds) {
    fake::setNow(platform::Date::now().timeIntervalSince1970 + seconds);
}

TEST_F(GuardianTest, ClockSetBackWithKivDownLaunchesTwoTicksLaterNotAnHourLater) {
    fake::setNow(T);
    makeGuardian();
    tickAfter(tickInterval); // T+3: launch request; lastLaunch = T+3
    ASSERT_EQ(fake::launchRequests().size(), 1u);
    fake::completeLaunch(0, std::nullopt);
    fake::drainMainQueue();

    // The clock goes back an hour between two ticks: T+6 reads T+6-3600.
    stepWallClock(-3600.0);
    tickAfter(tickInterval); // a wake: lastLaunch = now, no launch
    EXPECT_EQ(guardian->state.lastLaunch, platform::Date::now());
    EXPECT_EQ(fake::launchRequests().size(), 1u);
    tickAfter(tickInterval); // 3 s after the wake: inside the cooldown
    EXPECT_EQ(fake::launchRequests().size(), 1u);
    tickAfter(tickInterval); // 6 s after the wake: launch
    EXPECT_EQ(fake::launchRequests().size(), 2u);
}

TEST_F(GuardianTest, ClockSetBackWithAHungKivKillsItAfterOneGracePeriod) {
    fake::setNow(T);
    fake::setRunningApplications({kiv100});
    makeGuardian();
    tickAfter(tickInterval); // T+3: instance 100 seen, grace from T+3; it never beats
    ASSERT_EQ(guardian->state.lastPID, 100);

    stepWallClock(-7200.0);
    tickAfter(tickInterval); // a wake: a fresh grace period from now
    const platform::Date wake = platform::Date::now();
    EXPECT_TRUE(fake::forceTerminated().empty());
    for (int tick = 0; tick < 25; ++tick) { // the kill comes once launchAge reaches the grace period
        tickAfter(tickInterval);
        if (!fake::forceTerminated().empty()) {
            break;
        }
    }
    ASSERT_EQ(fake::forceTerminated(), std::vector<std::int32_t>{100});
    EXPECT_EQ(platform::Date::now().timeIntervalSince(wake), gracePeriod);
}

TEST_F(GuardianTest, SmallClockStepsForwardChangeNothing) {
    fake::setNow(T);
    fake::setRunningApplications({kiv100});
    makeGuardian();
    tickAfter(tickInterval); // T+3: instance seen
    const platform::Date graceStart = guardian->state.lastLaunch;
    stepWallClock(5.0);
    tickAfter(tickInterval); // 8 s since the last tick: no wake
    EXPECT_EQ(guardian->state.lastLaunch, graceStart);
    EXPECT_TRUE(fake::forceTerminated().empty());
}

TEST_F(GuardianTest, FirstTickAfterStartIsNoWake) {
    fake::setNow(T);
    makeGuardian();
    // The first tick measures from the construction: 11 s is no wake, so it launches.
    tickAfter(11.0);
    EXPECT_EQ(fake::launchRequests().size(), 1u);
}

// A flag read that fails for a reason that says nothing about the file (here the descriptor table is
// full, for real) ends that tick at the gate: the guardian neither quits nor acts, and only lastTick
// moves. The next tick that can read the flag acts as usual.
TEST_F(GuardianTest, FlagUnreadableForReasonsOfItsOwnSkipsTheTick) {
    fake::setNow(T);
    makeGuardian();
    // T+100: Kiv 100, seen since T, is past its grace period and its heartbeat is 75 s old; a tick
    // that got past the gate would kill it.
    fake::setNow(T + 100);
    guardian->state.lastLaunch = platform::Date{T};
    guardian->state.lastPID = 100;
    fake::setRunningApplications({kiv100});
    writeHeartbeat(100, 75.0);
    {
        testsupport::DescriptorTableFull full;
        guardian->tick();
    }
    EXPECT_EQ(guardian->lastTick.timeIntervalSince1970, T + 100);
    EXPECT_EQ(fake::terminateCount(), 0);
    EXPECT_EQ(fake::runningApplicationsLookups(), 0);
    EXPECT_TRUE(fake::forceTerminated().empty());
    EXPECT_TRUE(fake::launchRequests().empty());
    EXPECT_EQ(guardian->state.lastLaunch.timeIntervalSince1970, T);
    EXPECT_EQ(guardian->state.lastPID, 100);
    EXPECT_FALSE(guardian->state.launching);

    // T+103: the flag reads "yes" again; the heartbeat is 78 s old: killed.
    tickAfter(tickInterval);
    EXPECT_EQ(fake::terminateCount(), 0);
    EXPECT_EQ(fake::forceTerminated(), std::vector<std::int32_t>{100});
}

// Whether a record is another copy's is asked only when it names a process other than the instance,
// about that one process and without a listing.
TEST_F(GuardianTest, TheRecordsProcessIsLookedUpOnlyWhenItIsNotTheInstance) {
    fake::setRunningApplications({kiv100, {kiv, "/opt/Kiv.app", 101}});
    makeGuardian();
    writeHeartbeat(100, 1.0);
    tickAfter(tickInterval);
    EXPECT_EQ(fake::processLookups(), 0);
    writeHeartbeat(101, 1.0);
    tickAfter(tickInterval);
    EXPECT_EQ(fake::processLookups(), 1);
    EXPECT_EQ(fake::runningApplicationsLookups(), 2) << "one listing per tick, as before";
}

// A flag that can't be read for a whole grace period no longer ends supervision for good: from then on
// the tick goes on with the flag on, and a Kiv that is not running is launched. The flag is a symbolic
// link to /proc/self/mem for that time: a regular file that opens, but whose first read fails with EIO
// (address 0 is never mapped), so the read fails for real for a reason that says nothing about the
// file. (A full descriptor table would do too, but the sanitizers' own checks need descriptors while
// the tick launches.)
TEST_F(GuardianTest, FlagUnreadableForAGracePeriodNoLongerHoldsSupervisionOff) {
    fake::setNow(T);
    makeGuardian();
    std::size_t launchesWhileFailing = 0;
    double firstLaunchAfter = -1.0;
    {
        fs::remove(runtime / "recovery-enabled");
        fs::create_symlink("/proc/self/mem", runtime / "recovery-enabled");
        for (double since = 0.0; since <= gracePeriod + tickInterval; since += tickInterval) {
            tickAfter(tickInterval);
            if (fake::launchRequests().size() > launchesWhileFailing && firstLaunchAfter < 0.0) {
                firstLaunchAfter = since;
            }
            launchesWhileFailing = fake::launchRequests().size();
        }
        fs::remove(runtime / "recovery-enabled");
        setFlag("yes");
    }
    EXPECT_EQ(fake::terminateCount(), 0);
    ASSERT_EQ(launchesWhileFailing, 1u) << "no launch while the flag could not be read";
    EXPECT_EQ(firstLaunchAfter, gracePeriod) << "the launch comes once the reads have failed a grace period";
}

// ---- Heartbeat reads that fail ----

// What lies under "heartbeat.json" from T+93 on, for a healthy Kiv 100 seen since T+3 (its grace
// period over at T+63), and whether the first tick that meets it kills. "unreadable" is a symbolic
// link to /proc/self/mem: a regular file that opens, but whose first read fails with EIO because
// address 0 is never mapped, so the heartbeat's read fails for real for a reason that says nothing
// about the record, while the flag reads "yes" as before.
enum class HeartbeatFault { unreadable, missing, malformed, directory, otherProcess };

struct HeartbeatFaultCase {
    const char* name;
    HeartbeatFault fault;
    bool killsAtOnce;
};

void PrintTo(const HeartbeatFaultCase& faultCase, std::ostream* out) {
    *out << faultCase.name;
}

class GuardianHeartbeatFaultTest : public GuardianTest,
                                   public ::testing::WithParamInterface<HeartbeatFaultCase> {
  protected:
    void plant(HeartbeatFault fault) {
        const fs::path record = runtime / "heartbeat.json";
        fs::remove_all(record);
        switch (fault) {
        case HeartbeatFault::unreadable:
            fs::create_symlink("/proc/self/mem", record);
            break;
        case HeartbeatFault::missing:
            break;
        case HeartbeatFault::malformed:
            std::ofstream(record) << "{\"pid\":100,\"uptime\":";
            break;
        case HeartbeatFault::directory:
            fs::create_directory(record);
            break;
        case HeartbeatFault::otherProcess:
            writeHeartbeat(101, 1.0);
            break;
        }
    }

    // T: the guardian is made. T+3: Kiv 100 is seen, grace from T+3. T+6 .. T+90: it beats before
    // every tick, so it is healthy when the grace period ends at T+63.
    void healthyKivUntil90() {
        fake::setNow(T);
        fake::setRunningApplications({kiv100});
        makeGuardian();
        for (int tick = 0; tick < 30; ++tick) {
            writeHeartbeat(100, 1.0);
            tickAfter(tickInterval);
        }
        ASSERT_EQ(now(), T + 90);
        ASSERT_EQ(guardian->state.lastLaunch.timeIntervalSince1970, T + 3);
        ASSERT_TRUE(fake::forceTerminated().empty());
    }
};

TEST_P(GuardianHeartbeatFaultTest, PastTheGracePeriod) {
    const HeartbeatFaultCase& c = GetParam();
    healthyKivUntil90();
    plant(c.fault);

    tickAfter(tickInterval); // T+93: launchAge 90 s, past the grace period
    if (c.killsAtOnce) {
        EXPECT_EQ(fake::forceTerminated(), std::vector<std::int32_t>{100}) << "no heartbeat, as before";
        EXPECT_EQ(guardian->state.lastLaunch.timeIntervalSince1970, T + 93);
        return;
    }
    EXPECT_TRUE(fake::forceTerminated().empty()) << "a heartbeat that could not be read killed Kiv";
    EXPECT_TRUE(fake::launchRequests().empty());
    EXPECT_EQ(guardian->state.lastLaunch.timeIntervalSince1970, T + 3) << "no action: the grace start stays";
    EXPECT_EQ(guardian->state.lastPID, 100);

    // T+96 .. T+150: the reads go on failing, 3 .. 57 s in a row: still nothing.
    for (int tick = 0; tick < 19; ++tick) {
        tickAfter(tickInterval);
    }
    EXPECT_EQ(now(), T + 150);
    EXPECT_TRUE(fake::forceTerminated().empty());
    EXPECT_TRUE(fake::launchRequests().empty());

    // T+153: failing since T+93, 60 s in a row (a whole grace period): they count as none, and Kiv, which may
    // be hung for all the guardian can tell, is replaced.
    tickAfter(tickInterval);
    EXPECT_EQ(fake::forceTerminated(), std::vector<std::int32_t>{100});
    EXPECT_EQ(guardian->state.lastLaunch.timeIntervalSince1970, T + 153);
    EXPECT_TRUE(fake::launchRequests().empty()) << "no launch in the tick that kills";
}

INSTANTIATE_TEST_SUITE_P(
    Heartbeat, GuardianHeartbeatFaultTest,
    ::testing::Values(HeartbeatFaultCase{"ReadFailsWithEIO", HeartbeatFault::unreadable, false},
                      HeartbeatFaultCase{"Missing", HeartbeatFault::missing, true},
                      HeartbeatFaultCase{"Malformed", HeartbeatFault::malformed, true},
                      HeartbeatFaultCase{"Directory", HeartbeatFault::directory, true},
                      HeartbeatFaultCase{"OtherProcess", HeartbeatFault::otherProcess, true}),
    [](const ::testing::TestParamInfo<HeartbeatFaultCase>& row) { return std::string(row.param.name); });

// A read that succeeds ends the run of failures: only failures in a row count towards the limit.
TEST_F(GuardianHeartbeatFaultTest, AReadThatSucceedsStartsTheCountAgain) {
    healthyKivUntil90();
    plant(HeartbeatFault::unreadable);
    for (int tick = 0; tick < 19; ++tick) { // T+93 .. T+147: failing, 0 .. 54 s in a row
        tickAfter(tickInterval);
    }
    // The link goes first: writing through it would write into this process's memory.
    fs::remove(runtime / "heartbeat.json");
    writeHeartbeat(100, 1.0);
    tickAfter(tickInterval); // T+150: a fresh heartbeat read
    plant(HeartbeatFault::unreadable);
    for (int tick = 0; tick < 20; ++tick) { // T+153 .. T+210: failing again, 0 .. 57 s in a row
        tickAfter(tickInterval);
    }
    EXPECT_EQ(now(), T + 210);
    EXPECT_TRUE(fake::forceTerminated().empty()) << "failures on both sides of a good read were added up";
    tickAfter(tickInterval); // T+213: 60 s since T+153
    EXPECT_EQ(fake::forceTerminated(), std::vector<std::int32_t>{100});
}

// The run of failures is measured on the tick's wall clock; a wake or a clock set back starts it again
// from that tick, as it does the grace period, so a clock set back an hour neither kills at once nor
// holds the kill off for the hour.
TEST_F(GuardianHeartbeatFaultTest, AClockSetBackStartsTheCountAgainFromTheWake) {
    healthyKivUntil90();
    plant(HeartbeatFault::unreadable);
    tickAfter(tickInterval); // T+93: failing since T+93
    stepWallClock(-3600.0);
    tickAfter(tickInterval); // reads T+96-3600: a wake; grace and failures both counted from here
    const platform::Date wake = platform::Date::now();
    for (int tick = 0; tick < 25 && fake::forceTerminated().empty(); ++tick) {
        tickAfter(tickInterval);
    }
    ASSERT_EQ(fake::forceTerminated(), std::vector<std::int32_t>{100});
    EXPECT_EQ(platform::Date::now().timeIntervalSince(wake), gracePeriod);
}

} // namespace
