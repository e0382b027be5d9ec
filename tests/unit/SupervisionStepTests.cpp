// The tick's decision without any platform: each row is a timeline of ticks, each tick's facts handed
// to supervisionStep together with the state the previous tick left, and the action it must answer.
// The timelines are the guardian's (GuardianTests.cpp runs them through the fake platform); instants
// are seconds after T.

#include "guardian/SupervisionStep.hpp"

#include "guardian/SupervisionTimings.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using supervision::gracePeriod;
using supervision::heartbeatLimit;
using supervision::launchCooldown;
using supervision::tickInterval;
using supervision::wakeThreshold;
using Action = SupervisionAction;

constexpr double T = 1'000'000'000.0;

platform::Date at(double seconds) {
    return platform::Date{T + seconds};
}

// What the heartbeat reading gives, held against the tick's instance.
struct Beat {
    enum class Kind { ownAged, ownWrittenAt, ofProcess, problem } kind = Kind::problem;
    double value = 0.0;                 // the age, or the instant the record was written
    std::int64_t processIdentifier = 0; // ofProcess: the record's pid
    // problem: the read's, or the record's when `record` is set.
    platform::FileReadProblem problem = platform::FileReadProblem::missing;
    std::optional<HeartbeatRecordProblem> record = {};
    // ofProcess: that process is another copy of the main application.
    bool ofOtherCopy = false;

    HeartbeatReading reading(double now, std::optional<std::int32_t> instance) const {
        HeartbeatReading reading;
        reading.instanceProcessIdentifier = instance.value_or(0);
        switch (kind) {
        case Kind::ownAged:
        case Kind::ownWrittenAt:
            reading.age = kind == Kind::ownAged ? value : now - value;
            reading.stamp = HeartbeatStamp::uptime;
            reading.recordProcessIdentifier = reading.instanceProcessIdentifier;
            if (!instance) {
                reading.recordProblem = HeartbeatRecordProblem::otherProcess;
            }
            break;
        case Kind::ofProcess:
            reading.age = 1.0;
            reading.stamp = HeartbeatStamp::uptime;
            reading.recordProcessIdentifier = processIdentifier;
            if (processIdentifier != reading.instanceProcessIdentifier) {
                reading.recordProblem = HeartbeatRecordProblem::otherProcess;
            }
            break;
        case Kind::problem:
            if (record) {
                reading.recordProblem = record;
            } else {
                reading.readError = platform::FileReadError{problem, 0};
            }
            break;
        }
        return reading;
    }
};

// The instance's own record, `age` seconds old at every tick; or written at the instant `instant`.
Beat aged(double age) {
    return {Beat::Kind::ownAged, age};
}
Beat writtenAt(double instant) {
    return {Beat::Kind::ownWrittenAt, instant};
}
// A fresh record of the process `pid`: another program, or another copy of the main application.
Beat recordOf(std::int64_t pid) {
    return {Beat::Kind::ofProcess, 0.0, pid};
}
Beat recordOfCopy(std::int64_t pid) {
    return {Beat::Kind::ofProcess, 0.0, pid, platform::FileReadProblem::missing, {}, true};
}
Beat failed(platform::FileReadProblem problem) {
    return {Beat::Kind::problem, 0.0, 0, problem};
}
Beat failed(HeartbeatRecordProblem problem) {
    return {Beat::Kind::problem, 0.0, 0, {}, problem};
}
const Beat fresh = aged(1.0);
const Beat none = failed(platform::FileReadProblem::missing);
const Beat unreadable = failed(platform::FileReadProblem::unreadable);

// Ticks at `from`, `from` + tickInterval, ... up to `to` (inclusive; `from` alone when absent), each
// with the same facts and the same expected action; then the state checks that are given.
struct Ticks {
    double from = 0.0;
    std::optional<double> to = {};
    RecoveryFlag flag = RecoveryFlag::on;
    std::optional<std::int32_t> instance = {};
    Beat heartbeat = none;
    // A pending launch's completion runs before the first of these ticks.
    bool launchCompletesBefore = false;
    Action expect = Action::wait;
    // After the last of these ticks.
    std::optional<double> lastLaunchAt = {};
    std::optional<std::int32_t> lastPID = {};
    std::optional<bool> launching = {};
};

struct Timeline {
    const char* name;
    // The previous tick of the first tick (the guardian's construction), and the state before it.
    double previousTick = 0.0;
    SupervisionState start = {};
    std::vector<Ticks> ticks = {};
};

void PrintTo(const Timeline& timeline, std::ostream* out) {
    *out << timeline.name;
}

class SupervisionStepTimeline : public ::testing::TestWithParam<Timeline> {};

TEST_P(SupervisionStepTimeline, EveryTickAnswersItsAction) {
    const Timeline& timeline = GetParam();
    SupervisionState state = timeline.start;
    platform::Date previousTick = at(timeline.previousTick);
    for (const Ticks& ticks : timeline.ticks) {
        if (ticks.launchCompletesBefore) {
            state.launching = false;
        }
        const double last = ticks.to.value_or(ticks.from);
        for (double now = ticks.from; now <= last + 1e-9; now += tickInterval) {
            SupervisionFacts facts;
            facts.now = at(now);
            facts.previousTick = previousTick;
            facts.flag = ticks.flag;
            facts.instance = ticks.instance;
            facts.heartbeat = ticks.heartbeat.reading(now, ticks.instance);
            // The guardian looks up whose the record is only when it names another process.
            facts.recordOfOtherCopy = ticks.heartbeat.ofOtherCopy &&
                                      facts.heartbeat.recordProblem == HeartbeatRecordProblem::otherProcess;
            const SupervisionStep step = supervisionStep(state, facts);
            ASSERT_EQ(toString(step.action), toString(ticks.expect)) << "the tick at T+" << now;
            state = step.state;
            previousTick = facts.now;
        }
        if (ticks.lastLaunchAt) {
            EXPECT_EQ(state.lastLaunch, at(*ticks.lastLaunchAt)) << "after the tick at T+" << last;
        }
        if (ticks.lastPID) {
            EXPECT_EQ(state.lastPID, *ticks.lastPID) << "after the tick at T+" << last;
        }
        if (ticks.launching) {
            EXPECT_EQ(state.launching, *ticks.launching) << "after the tick at T+" << last;
        }
    }
}

// One tick at T+100 from a stated state: `sinceLastTick` and `sinceLastLaunch` are measured back from
// it (absent: the distant past).
Timeline oneTick(const char* name, double sinceLastTick, std::optional<double> sinceLastLaunch,
                 std::int32_t lastPID, bool launching, Ticks tick) {
    SupervisionState start;
    if (sinceLastLaunch) {
        start.lastLaunch = at(100.0 - *sinceLastLaunch);
    }
    start.lastPID = lastPID;
    start.launching = launching;
    tick.from = 100.0;
    return Timeline{name, 100.0 - sinceLastTick, start, {tick}};
}

// T+3: Kiv 100 is seen, grace from T+3; it beats before every tick up to T+90.
const std::vector<Ticks> healthyUntil90 = {
    {.from = 3, .instance = 100, .heartbeat = fresh, .lastLaunchAt = 3, .lastPID = 100},
    {.from = 6, .to = 90, .instance = 100, .heartbeat = fresh, .lastLaunchAt = 3},
};

// From `from` to `to`, ticks of `instance` that read `odd` and `even` in turn (the records of two copies
// of Kiv, say), each answering its action.
std::vector<Ticks> alternating(double from, double to, std::int32_t instance, std::pair<Beat, Action> odd,
                               std::pair<Beat, Action> even) {
    std::vector<Ticks> ticks;
    bool first = true;
    for (double now = from; now <= to + 1e-9; now += tickInterval, first = !first) {
        const auto& [beat, action] = first ? odd : even;
        ticks.push_back({.from = now, .instance = instance, .heartbeat = beat, .expect = action});
    }
    return ticks;
}

std::vector<Ticks> joined(std::vector<std::vector<Ticks>> parts) {
    std::vector<Ticks> ticks;
    for (const auto& part : parts) {
        ticks.insert(ticks.end(), part.begin(), part.end());
    }
    return ticks;
}

std::vector<Ticks> healthyUntil90Then(std::vector<Ticks> after) {
    std::vector<Ticks> ticks = healthyUntil90;
    ticks.insert(ticks.end(), after.begin(), after.end());
    return ticks;
}

const std::vector<Timeline> timelines = {
    // ---- Roads ----
    {.name = "hungInstanceIsKilledThenReplacedAfterCooldown",
     .ticks =
         {
             // Kiv 100 is seen at T+3 and hangs: its last heartbeat stays at T-12.
             {.from = 3, .instance = 100, .heartbeat = writtenAt(-12), .lastLaunchAt = 3, .lastPID = 100},
             {.from = 6, .to = 60, .instance = 100, .heartbeat = writtenAt(-12)},
             {.from = 63,
              .instance = 100,
              .heartbeat = writtenAt(-12),
              .expect = Action::kill,
              .lastLaunchAt = 63},
             // Gone; the record left behind is 100's, held against no instance. 3 s after the kill.
             {.from = 66, .heartbeat = recordOf(100), .launching = false},
             {.from = 69,
              .heartbeat = recordOf(100),
              .expect = Action::launch,
              .lastLaunchAt = 69,
              .launching = true},
             // The launch completed; the new instance starts a fresh grace period.
             {.from = 72,
              .instance = 200,
              .heartbeat = recordOf(100),
              .launchCompletesBefore = true,
              .lastLaunchAt = 72,
              .lastPID = 200,
              .launching = false},
             {.from = 75, .to = 132, .instance = 200, .heartbeat = fresh, .lastLaunchAt = 72},
         }},
    {.name = "wakeRestartsTheGracePeriodAndDelaysTheLaunch",
     .ticks =
         {
             {.from = 20, .lastLaunchAt = 20},
             {.from = 23},
             {.from = 26, .expect = Action::launch},
         }},
    {.name = "failedLaunchIsRetriedAfterTheCooldown",
     .ticks =
         {
             {.from = 3, .expect = Action::launch, .launching = true},
             {.from = 6, .launchCompletesBefore = true, .launching = false},
             {.from = 9, .expect = Action::launch},
         }},
    {.name = "firstTickAfterStartIsNoWake", .ticks = {{.from = 11, .expect = Action::launch}}},

    // ---- Clock steps: the uptime clock runs on, only the wall clock jumps ----
    {.name = "clockSetBackWithKivDownLaunchesTwoTicksLaterNotAnHourLater",
     .ticks =
         {
             {.from = 3, .expect = Action::launch},
             {.from = 6 - 3600, .launchCompletesBefore = true, .lastLaunchAt = 6 - 3600},
             {.from = 9 - 3600},
             {.from = 12 - 3600, .expect = Action::launch},
         }},
    {.name = "clockSetBackWithAHungKivKillsItAfterOneGracePeriod",
     .ticks =
         {
             {.from = 3, .instance = 100, .lastPID = 100},
             {.from = 6 - 7200, .instance = 100, .lastLaunchAt = 6 - 7200},
             {.from = 9 - 7200, .to = 6 - 7200 + gracePeriod - tickInterval, .instance = 100},
             {.from = 6 - 7200 + gracePeriod, .instance = 100, .expect = Action::kill},
         }},
    {.name = "smallClockStepsForwardChangeNothing",
     .ticks =
         {
             {.from = 3, .instance = 100},
             {.from = 6 + 5, .instance = 100, .lastLaunchAt = 3},
         }},

    // ---- The flag ----
    // Unreadable at T+100, 100 s after the previous tick and with a hung Kiv past its grace period: the
    // tick ends at the gate, leaving the grace start and the wake unnoticed; the next one kills.
    {.name = "flagUnreadableSkipsTheTick",
     .start = {.lastLaunch = at(0), .lastPID = 100},
     .ticks =
         {
             {.from = 100,
              .flag = RecoveryFlag::unreadable,
              .instance = 100,
              .heartbeat = aged(75),
              .expect = Action::skip,
              .lastLaunchAt = 0,
              .lastPID = 100,
              .launching = false},
             {.from = 103, .instance = 100, .heartbeat = aged(78), .expect = Action::kill},
         }},

    // ---- Heartbeat readings, from T+93 on, after a healthy Kiv 100 ----
    {.name = "heartbeatUnreadableForAGracePeriodCountsAsNone",
     .ticks = healthyUntil90Then({
         {.from = 93,
          .to = 150,
          .instance = 100,
          .heartbeat = unreadable,
          .expect = Action::skip,
          .lastLaunchAt = 3},
         {.from = 153, .instance = 100, .heartbeat = unreadable, .expect = Action::kill, .lastLaunchAt = 153},
     })},
    {.name = "heartbeatMissingKillsAtOnce",
     .ticks =
         healthyUntil90Then({{.from = 93, .instance = 100, .expect = Action::kill, .lastLaunchAt = 93}})},
    {.name = "heartbeatMalformedKillsAtOnce",
     .ticks = healthyUntil90Then({{.from = 93,
                                   .instance = 100,
                                   .heartbeat = failed(HeartbeatRecordProblem::notJSONObject),
                                   .expect = Action::kill}})},
    {.name = "heartbeatNotARegularFileKillsAtOnce",
     .ticks = healthyUntil90Then({{.from = 93,
                                   .instance = 100,
                                   .heartbeat = failed(platform::FileReadProblem::notRegularFile),
                                   .expect = Action::kill}})},
    {.name = "heartbeatOfAnotherProcessKillsAtOnce",
     .ticks = healthyUntil90Then(
         {{.from = 93, .instance = 100, .heartbeat = recordOf(101), .expect = Action::kill}})},
    {.name = "aReadThatSucceedsStartsTheCountAgain",
     .ticks = healthyUntil90Then({
         {.from = 93, .to = 147, .instance = 100, .heartbeat = unreadable, .expect = Action::skip},
         {.from = 150, .instance = 100, .heartbeat = fresh},
         {.from = 153, .to = 210, .instance = 100, .heartbeat = unreadable, .expect = Action::skip},
         {.from = 213, .instance = 100, .heartbeat = unreadable, .expect = Action::kill},
     })},
    {.name = "aClockSetBackStartsTheCountAgainFromTheWake",
     .ticks = healthyUntil90Then({
         {.from = 93, .instance = 100, .heartbeat = unreadable, .expect = Action::skip},
         {.from = 96 - 3600, .instance = 100, .heartbeat = unreadable, .lastLaunchAt = 96 - 3600},
         {.from = 99 - 3600,
          .to = 96 - 3600 + gracePeriod - tickInterval,
          .instance = 100,
          .heartbeat = unreadable},
         {.from = 96 - 3600 + gracePeriod, .instance = 100, .heartbeat = unreadable, .expect = Action::kill},
     })},

    // ---- Another copy of Kiv writes the user's one heartbeat file too ----
    // Each guardian reads its own Kiv's record and the other copy's about as often: no kill, ever.
    {.name = "twoHealthyCopiesKillNobody",
     .ticks = joined({healthyUntil90,
                      alternating(93, 600, 100, {recordOfCopy(500), Action::skip}, {fresh, Action::wait})})},
    // Kiv 100 hangs beside a healthy copy 500: only the copy's records are read from T+93 on. They say
    // nothing about Kiv 100 for a grace period, then count as none.
    {.name = "hungKivBesideAHealthyCopyIsReplaced",
     .ticks = healthyUntil90Then({
         {.from = 93, .to = 150, .instance = 100, .heartbeat = recordOfCopy(500), .expect = Action::skip},
         {.from = 153,
          .instance = 100,
          .heartbeat = recordOfCopy(500),
          .expect = Action::kill,
          .lastLaunchAt = 153},
         {.from = 156, .heartbeat = recordOfCopy(500)},
         {.from = 159, .heartbeat = recordOfCopy(500), .expect = Action::launch},
         // The new instance beats; its records and the copy's take turns.
         {.from = 162, .instance = 200, .heartbeat = recordOfCopy(500), .launchCompletesBefore = true},
         {.from = 165, .to = 219, .instance = 200, .heartbeat = fresh},
         {.from = 222, .instance = 200, .heartbeat = recordOfCopy(500), .expect = Action::skip},
         {.from = 225, .instance = 200, .heartbeat = fresh},
     })},
    // The rule for runs holds for these too: after a kill on the copy's records, an instance that never
    // beats beside the copy is not killed again until one of its own records has been read.
    {.name = "copyRecordsCostAtMostOneKill",
     .ticks = healthyUntil90Then({
         {.from = 93, .to = 150, .instance = 100, .heartbeat = recordOfCopy(500), .expect = Action::skip},
         {.from = 153, .instance = 100, .heartbeat = recordOfCopy(500), .expect = Action::kill},
         {.from = 156, .heartbeat = recordOfCopy(500)},
         {.from = 159, .heartbeat = recordOfCopy(500), .expect = Action::launch},
         {.from = 162,
          .to = 219,
          .instance = 200,
          .heartbeat = recordOfCopy(500),
          .launchCompletesBefore = true},
         {.from = 222, .to = 600, .instance = 200, .heartbeat = recordOfCopy(500), .expect = Action::skip},
     })},
    // Copy records and failed reads are one run: neither says anything about the instance.
    {.name = "copyRecordsAndFailedReadsAreOneRun",
     .ticks =
         joined({healthyUntil90,
                 alternating(93, 150, 100, {recordOfCopy(500), Action::skip}, {unreadable, Action::skip}),
                 {{.from = 153, .instance = 100, .heartbeat = unreadable, .expect = Action::kill}}})},
    // A heartbeat that can never be read costs one kill, not one per instance: the instance launched
    // after it lives on while the reads fail; the first reading that answers ends the run, and a
    // later run may cost its own kill.
    {.name = "aRunOfFailedReadsCostsAtMostOneKill",
     .ticks = healthyUntil90Then({
         {.from = 93, .to = 150, .instance = 100, .heartbeat = unreadable, .expect = Action::skip},
         {.from = 153, .instance = 100, .heartbeat = unreadable, .expect = Action::kill},
         {.from = 156, .heartbeat = unreadable},
         {.from = 159, .heartbeat = unreadable, .expect = Action::launch},
         {.from = 162, .to = 219, .instance = 200, .heartbeat = unreadable, .launchCompletesBefore = true},
         {.from = 222, .to = 600, .instance = 200, .heartbeat = unreadable, .expect = Action::skip},
         {.from = 603, .instance = 200, .heartbeat = fresh},
         {.from = 606, .to = 663, .instance = 200, .heartbeat = unreadable, .expect = Action::skip},
         {.from = 666, .instance = 200, .heartbeat = unreadable, .expect = Action::kill},
     })},
    // After a kill on a run, a reading that is no record at all (no file) still answers: it ends the
    // run, and the kill it calls for comes.
    {.name = "afterAKillOnARunAMissingRecordStillKills",
     .ticks = healthyUntil90Then({
         {.from = 93, .to = 150, .instance = 100, .heartbeat = unreadable, .expect = Action::skip},
         {.from = 153, .instance = 100, .heartbeat = unreadable, .expect = Action::kill},
         {.from = 156},
         {.from = 159, .expect = Action::launch},
         {.from = 162, .to = 219, .instance = 200, .launchCompletesBefore = true},
         {.from = 222, .instance = 200, .expect = Action::kill},
     })},

    // ---- A flag that can't be read ----
    // Hung Kiv 100 past its grace period while every flag read fails: the ticks skip for a grace
    // period, then go on with the flag on: the hung Kiv is killed and a new one launched; a flag that
    // reads off then still stops at once.
    {.name = "flagUnreadableForAGracePeriodGoesOnAsOn",
     .previousTick = 97,
     .start = {.lastLaunch = at(0), .lastPID = 100},
     .ticks =
         {
             {.from = 100,
              .to = 157,
              .flag = RecoveryFlag::unreadable,
              .instance = 100,
              .heartbeat = aged(200),
              .expect = Action::skip,
              .lastLaunchAt = 0},
             {.from = 160,
              .flag = RecoveryFlag::unreadable,
              .instance = 100,
              .heartbeat = aged(260),
              .expect = Action::kill,
              .lastLaunchAt = 160},
             {.from = 163, .flag = RecoveryFlag::unreadable},
             {.from = 166, .flag = RecoveryFlag::unreadable, .expect = Action::launch},
             {.from = 169, .flag = RecoveryFlag::off, .expect = Action::stop},
         }},
    {.name = "aFlagReadOnStartsTheCountAgain",
     .previousTick = 97,
     .start = {.lastLaunch = at(0), .lastPID = 100},
     .ticks =
         {
             {.from = 100,
              .to = 157,
              .flag = RecoveryFlag::unreadable,
              .instance = 100,
              .expect = Action::skip},
             {.from = 160, .instance = 100, .heartbeat = fresh},
             {.from = 163,
              .to = 220,
              .flag = RecoveryFlag::unreadable,
              .instance = 100,
              .expect = Action::skip},
             {.from = 223, .flag = RecoveryFlag::unreadable, .instance = 100, .heartbeat = fresh},
         }},
    // A wake starts the run again, as it does the grace period.
    {.name = "aWakeStartsTheFlagCountAgain",
     .previousTick = 97,
     .start = {.lastLaunch = at(0), .lastPID = 100},
     .ticks =
         {
             {.from = 100,
              .to = 145,
              .flag = RecoveryFlag::unreadable,
              .instance = 100,
              .expect = Action::skip},
             {.from = 145 + wakeThreshold + 1,
              .to = 145 + wakeThreshold + 1 + gracePeriod - tickInterval,
              .flag = RecoveryFlag::unreadable,
              .instance = 100,
              .expect = Action::skip},
         }},

    // ---- One tick, from a stated state ----
    oneTick("flagOffStops", tickInterval, {}, 0, false,
            {.flag = RecoveryFlag::off, .instance = 100, .expect = Action::stop}),
    oneTick("gapOfExactly12IsNoWake", wakeThreshold, {}, 0, false,
            {.expect = Action::launch, .lastLaunchAt = 100, .launching = true}),
    oneTick("gapAbove12IsWake", wakeThreshold + 0.001, {}, 0, false,
            {.lastLaunchAt = 100, .launching = false}),
    oneTick("wakeWithStaleInstanceKillsNothing", 30.0, 500.0, 100, false,
            {.instance = 100, .heartbeat = aged(500), .lastLaunchAt = 100, .lastPID = 100}),
    oneTick("launchExactly5AfterLastLaunchDoesNothing", tickInterval, launchCooldown, 0, false,
            {.lastLaunchAt = 100 - launchCooldown, .launching = false}),
    oneTick("launchJustPast5Launches", tickInterval, launchCooldown + 0.001, 0, false,
            {.expect = Action::launch, .lastLaunchAt = 100, .launching = true}),
    oneTick("launchingBlocksLaunchAndKeepsLastLaunch", tickInterval, 30.0, 0, true,
            {.lastLaunchAt = 70, .launching = true}),
    oneTick("samePIDKeepsLastLaunch", tickInterval, 30.0, 100, false,
            {.instance = 100, .heartbeat = fresh, .lastLaunchAt = 70, .lastPID = 100}),
    oneTick("newPIDStartsGracePeriod", tickInterval, 500.0, 100, false,
            {.instance = 101, .lastLaunchAt = 100, .lastPID = 101}),
    oneTick("firstInstanceSeenCountsAsNew", tickInterval, {}, 0, false,
            {.instance = 100, .lastLaunchAt = 100, .lastPID = 100}),
    oneTick("staleHeartbeatPastGraceKillsWithoutLaunch", tickInterval, gracePeriod, 100, false,
            {.instance = 100,
             .heartbeat = aged(heartbeatLimit),
             .expect = Action::kill,
             .lastLaunchAt = 100,
             .launching = false}),
    oneTick("heartbeatFromTheFutureKills", tickInterval, 61.0, 100, false,
            {.instance = 100, .heartbeat = aged(-1.0), .expect = Action::kill}),
    oneTick("freshHeartbeatPastGraceWaits", tickInterval, 61.0, 100, false,
            {.instance = 100, .heartbeat = aged(59.9), .lastLaunchAt = 39}),
    oneTick("insideGraceWithoutHeartbeatWaits", tickInterval, 59.0, 100, false, {.instance = 100}),
    oneTick("lastLaunchInTheFutureWaits", tickInterval, -5.0, 100, false,
            {.instance = 100, .lastLaunchAt = 105}),
    oneTick("nothingRunningAndLastLaunchInTheFutureDoesNotLaunch", tickInterval, -5.0, 0, false,
            {.lastLaunchAt = 105}),
    oneTick("clockSetBackAnHourIsAWake", -3600.0, -3590.0, 0, false, {.lastLaunchAt = 100}),
    oneTick("clockSetBackHalfASecondIsAWake", -0.5, 500.0, 100, false,
            {.instance = 100, .heartbeat = aged(500), .lastLaunchAt = 100}),
    oneTick("noTimeSinceTheLastTickIsNoWake", 0.0, {}, 0, false, {.expect = Action::launch}),
};

INSTANTIATE_TEST_SUITE_P(Timelines, SupervisionStepTimeline, ::testing::ValuesIn(timelines),
                         [](const ::testing::TestParamInfo<Timeline>& row) {
                             return std::string(row.param.name);
                         });

// The flag alone decides these ticks, whatever the rest would say; supervisionGate answers the same
// without being handed the rest.
TEST(SupervisionGate, AnswersForTheFlagAloneAndOnlyThen) {
    const SupervisionState state{.lastLaunch = at(0), .lastPID = 100};
    const auto gate = [&](RecoveryFlag flag) { return supervisionGate(state, flag, at(100), at(97)); };
    ASSERT_TRUE(gate(RecoveryFlag::off));
    EXPECT_EQ(gate(RecoveryFlag::off)->action, Action::stop);
    EXPECT_EQ(gate(RecoveryFlag::off)->state, state);
    ASSERT_TRUE(gate(RecoveryFlag::unreadable));
    EXPECT_EQ(gate(RecoveryFlag::unreadable)->action, Action::skip);
    EXPECT_FALSE(gate(RecoveryFlag::unreadable)->decision) << "the policy is not asked";
    EXPECT_FALSE(gate(RecoveryFlag::on));
}

// kiv-doctor's single look: the grace period taken as over, no wake, and no earlier failures.
struct OneLookCase {
    const char* name;
    RecoveryFlag flag;
    std::optional<std::int32_t> instance;
    Beat heartbeat;
    Action action;
    std::optional<KivRecoveryDecision> decision;
};

void PrintTo(const OneLookCase& c, std::ostream* out) {
    *out << c.name;
}

class SupervisionStepOneLook : public ::testing::TestWithParam<OneLookCase> {};

TEST_P(SupervisionStepOneLook, AnswersAsAGuardianPastTheGracePeriod) {
    const OneLookCase& c = GetParam();
    SupervisionFacts facts;
    facts.now = at(0);
    facts.previousTick = facts.now;
    facts.flag = c.flag;
    facts.instance = c.instance;
    facts.heartbeat = c.heartbeat.reading(0, c.instance);
    facts.recordOfOtherCopy = c.heartbeat.ofOtherCopy;
    const SupervisionStep step = supervisionStep(oneLookState(c.instance), facts);
    EXPECT_EQ(toString(step.action), toString(c.action));
    ASSERT_EQ(step.decision.has_value(), c.decision.has_value());
    if (c.decision) {
        EXPECT_EQ(toString(*step.decision), toString(*c.decision));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SupervisionStepOneLook,
    ::testing::Values(
        OneLookCase{"flagOff", RecoveryFlag::off, 100, fresh, Action::stop, std::nullopt},
        OneLookCase{"flagUnreadable", RecoveryFlag::unreadable, 100, aged(500), Action::skip, std::nullopt},
        OneLookCase{"healthy", RecoveryFlag::on, 100, fresh, Action::wait, KivRecoveryDecision::wait},
        OneLookCase{"stale", RecoveryFlag::on, 100, aged(heartbeatLimit), Action::kill,
                    KivRecoveryDecision::replaceUnresponsive},
        OneLookCase{"noHeartbeat", RecoveryFlag::on, 100, none, Action::kill,
                    KivRecoveryDecision::replaceUnresponsive},
        OneLookCase{"heartbeatUnreadable", RecoveryFlag::on, 100, unreadable, Action::skip,
                    KivRecoveryDecision::replaceUnresponsive},
        OneLookCase{"recordOfAnotherCopy", RecoveryFlag::on, 100, recordOfCopy(500), Action::skip,
                    KivRecoveryDecision::replaceUnresponsive},
        OneLookCase{"noInstance", RecoveryFlag::on, std::nullopt, none, Action::launch,
                    KivRecoveryDecision::launch}),
    [](const ::testing::TestParamInfo<OneLookCase>& row) { return std::string(row.param.name); });

} // namespace
