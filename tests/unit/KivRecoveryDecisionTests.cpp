// The supervision policy over its whole table: every row, the bounds of both ages (the limit exactly, just
// below it, negative, the infinities, NaN, both zeros) and the asymmetry between them.

#include "guardian/KivRecoveryDecision.hpp"

#include "guardian/SupervisionTimings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>

namespace {

using Decision = KivRecoveryDecision;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr std::optional<double> absent = std::nullopt;
constexpr double grace = supervision::gracePeriod;
constexpr double limit = supervision::heartbeatLimit;

struct Row {
    std::string name;
    bool wanted;
    bool justWoke;
    bool running;
    double launchAge;
    std::optional<double> heartbeatAge;
    Decision expected;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class KivRecoveryDecisionTest : public ::testing::TestWithParam<Row> {};

TEST_P(KivRecoveryDecisionTest, FollowsTheTable) {
    const Row& row = GetParam();
    // Compared by name, so that a failure reads "wait" against "launch".
    EXPECT_EQ(
        toString(kivRecoveryDecision(row.wanted, row.running, row.launchAge, row.heartbeatAge, row.justWoke)),
        toString(row.expected));
}

// Columns: wanted, justWoke, running, launchAge, heartbeatAge, expected.
const Row rows[] = {
    // Not wanted: stop, whatever else holds.
    {"NotWantedRunningFresh", false, false, true, 100.0, 10.0, Decision::stop},
    {"NotWantedNotRunning", false, false, false, 0.0, absent, Decision::stop},
    {"NotWantedJustWoke", false, true, true, 100.0, 10.0, Decision::stop},
    {"NotWantedJustWokeNotRunning", false, true, false, nan, nan, Decision::stop},
    {"NotWantedStaleHeartbeat", false, false, true, 100.0, 120.0, Decision::stop},

    // Just woke: wait, running or not, whatever the ages.
    {"JustWokeRunningStale", true, true, true, 100.0, 120.0, Decision::wait},
    {"JustWokeRunningNoHeartbeat", true, true, true, 100.0, absent, Decision::wait},
    {"JustWokeNotRunning", true, true, false, 100.0, absent, Decision::wait},

    // Not running: launch, whatever the ages.
    {"NotRunning", true, false, false, 100.0, absent, Decision::launch},
    {"NotRunningInsideGrace", true, false, false, 1.0, 10.0, Decision::launch},
    {"NotRunningNaNAges", true, false, false, nan, nan, Decision::launch},

    // Inside the grace period (launchAge < grace): wait, whatever the heartbeat.
    {"GraceZero", true, false, true, 0.0, absent, Decision::wait},
    {"GraceJustBelowLimitNoHeartbeat", true, false, true, grace - 0.001, absent, Decision::wait},
    {"GraceJustBelowLimitStaleHeartbeat", true, false, true, grace - 0.001, 120.0, Decision::wait},
    {"GraceNegativeNoHeartbeat", true, false, true, -5.0, absent, Decision::wait},
    {"GraceNegativeStaleHeartbeat", true, false, true, -5.0, 120.0, Decision::wait},
    {"GraceNegativeNegativeHeartbeat", true, false, true, -5.0, -1.0, Decision::wait},
    {"GraceNegativeNaNHeartbeat", true, false, true, -5.0, nan, Decision::wait},
    {"GraceNegativeInfinity", true, false, true, -inf, absent, Decision::wait},
    {"GraceNegativeZero", true, false, true, -0.0, inf, Decision::wait},

    // Past the grace period (grace exactly, more, +infinity, NaN), no heartbeat: replace.
    {"PastGraceAtLimitNoHeartbeat", true, false, true, grace, absent, Decision::replaceUnresponsive},
    {"PastGraceNoHeartbeat", true, false, true, 600.0, absent, Decision::replaceUnresponsive},
    {"PastGraceInfinityNoHeartbeat", true, false, true, inf, absent, Decision::replaceUnresponsive},
    {"PastGraceNaNNoHeartbeat", true, false, true, nan, absent, Decision::replaceUnresponsive},

    // Past the grace period, fresh heartbeat (0.0 <= h < limit): wait.
    {"PastGraceAtLimitHeartbeatJustBelowLimit", true, false, true, grace, limit - 0.1, Decision::wait},
    {"PastGraceHeartbeatZero", true, false, true, 100.0, 0.0, Decision::wait},
    {"PastGraceHeartbeatNegativeZero", true, false, true, 100.0, -0.0, Decision::wait},
    {"PastGraceHeartbeatMiddle", true, false, true, 100.0, 30.0, Decision::wait},
    {"PastGraceHeartbeatJustBelowLimit", true, false, true, 100.0, limit - 0.001, Decision::wait},
    {"PastGraceInfinityFreshHeartbeat", true, false, true, inf, 10.0, Decision::wait},
    {"PastGraceNaNFreshHeartbeat", true, false, true, nan, 10.0, Decision::wait},

    // Past the grace period, invalid or stale heartbeat (h < 0.0, h >= limit, NaN): replace.
    {"PastGraceHeartbeatJustNegative", true, false, true, 100.0, -0.001, Decision::replaceUnresponsive},
    {"PastGraceHeartbeatNegativeInfinity", true, false, true, 100.0, -inf, Decision::replaceUnresponsive},
    {"PastGraceHeartbeatAtLimit", true, false, true, grace, limit, Decision::replaceUnresponsive},
    {"PastGraceHeartbeatStale", true, false, true, 100.0, 75.0, Decision::replaceUnresponsive},
    {"PastGraceHeartbeatInfinity", true, false, true, grace, inf, Decision::replaceUnresponsive},
    {"PastGraceHeartbeatNaN", true, false, true, grace, nan, Decision::replaceUnresponsive},
    {"PastGraceNaNHeartbeatNaN", true, false, true, nan, nan, Decision::replaceUnresponsive},
};

INSTANTIATE_TEST_SUITE_P(Table, KivRecoveryDecisionTest, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

} // namespace
