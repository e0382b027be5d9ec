// Each runtime format written by the writer library and read back by the guardian's readers and by
// kiv-doctor's: a member, a key or a quoting rule that one side spells differently fails here.

#include "contract/MainApplication.hpp"
#include "guardian/HeartbeatRecord.hpp"
#include "guardian/RuntimeFiles.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "platform/ProcessInfo.hpp"
#include "runtime/HeartbeatFormat.hpp"
#include "runtime/LoginEntry.hpp"
#include "runtime/RuntimeWriter.hpp"
#include "tools/Findings.hpp"

#include "tests/support/EnvironmentVariable.hpp"
#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::EnvironmentVariable;

// A scratch home that both the writer's defaults and kiv-doctor use, and a Kiv.app below it (kiv-doctor
// is pointed at it; nothing runs from there).
class RoundTripTest : public ::testing::Test {
  protected:
    testsupport::ScratchDirectory scratch{"kiv-round-trip"};
    fs::path home = scratch.path() / "home";
    bool homeMade = fs::create_directory(home);
    EnvironmentVariable homeVariable{"HOME", home.c_str()};
    EnvironmentVariable configurationVariable{"XDG_CONFIG_HOME", nullptr};
    fs::path runtimeDirectory = home / contract::runtimeDirectoryRelativePath;
    kiv::runtime::RuntimeWriter writer;

    fs::path appURL() const { return scratch.path() / "Applications/Kiv.app"; }
};

TEST_F(RoundTripTest, RecoveryFlagReadsOnOnceEnabledAndOffOnceDisabled) {
    ASSERT_EQ(writer.directory(), runtimeDirectory);
    ASSERT_FALSE(writer.enableSupervision());
    EXPECT_EQ(readRecoveryFlagState(runtimeDirectory).state, RecoveryFlag::on);
    EXPECT_EQ(doctor::examine(appURL()).flag.state, RecoveryFlag::on);

    ASSERT_FALSE(writer.disableSupervision());
    const RecoveryFlagReading guardianReading = readRecoveryFlagState(runtimeDirectory);
    EXPECT_EQ(guardianReading.state, RecoveryFlag::off);
    ASSERT_TRUE(guardianReading.readError.has_value());
    EXPECT_EQ(guardianReading.readError->problem, platform::FileReadProblem::missing);
    EXPECT_EQ(doctor::examine(appURL()).flag.state, RecoveryFlag::off);
}

struct HeartbeatRow {
    const char* name;
    std::int64_t pid;
    // Subtracted from the uptime and the time of the moment of writing.
    double secondsAgo;
};
void PrintTo(const HeartbeatRow& row, std::ostream* out) {
    *out << row.name;
}

class HeartbeatRoundTripTest : public RoundTripTest, public ::testing::WithParamInterface<HeartbeatRow> {
  protected:
    kiv::runtime::Heartbeat written() const {
        return kiv::runtime::Heartbeat{GetParam().pid,
                                       platform::ProcessInfo::systemUptime() - GetParam().secondsAgo,
                                       platform::Date::now().timeIntervalSince1970 - GetParam().secondsAgo};
    }
};

TEST_P(HeartbeatRoundTripTest, BothReadersFindThePidAndTheStampsWritten) {
    const kiv::runtime::Heartbeat heartbeat = written();
    ASSERT_FALSE(writer.writeHeartbeat(heartbeat));

    // The guardian's reader, held against the writer's pid: an age from "uptime", between the
    // uptimes around the read minus the one written.
    const double before = platform::ProcessInfo::systemUptime();
    const HeartbeatReading guardianReading =
        readHeartbeat(runtimeDirectory, platform::Date::now(), heartbeat.pid);
    const double after = platform::ProcessInfo::systemUptime();
    EXPECT_FALSE(guardianReading.countsAsNone());
    EXPECT_EQ(guardianReading.recordProcessIdentifier, heartbeat.pid);
    EXPECT_EQ(guardianReading.stamp, HeartbeatStamp::uptime);
    ASSERT_TRUE(guardianReading.age.has_value());
    EXPECT_GE(*guardianReading.age, before - heartbeat.uptime);
    EXPECT_LE(*guardianReading.age, after - heartbeat.uptime);

    // Without "uptime" the guardian falls back to "time": the age is exactly now minus the time written.
    nlohmann::json withoutUptime = nlohmann::json::parse(
        testsupport::readWhole(runtimeDirectory / std::string(contract::heartbeatFileName)));
    ASSERT_EQ(withoutUptime.erase(kiv::runtime::heartbeatMember::uptime), 1U);
    const platform::Date now = platform::Date::now();
    const HeartbeatReading fallback = heartbeatFromRecord(withoutUptime.dump(), now, heartbeat.pid);
    EXPECT_EQ(fallback.stamp, HeartbeatStamp::time);
    EXPECT_EQ(fallback.age, now.timeIntervalSince1970 - heartbeat.time);

    // kiv-doctor holds the record against the instance it finds (none here), and still shows its pid and
    // its age by "uptime".
    const HeartbeatReading doctorReading = doctor::examine(appURL()).heartbeat;
    EXPECT_EQ(doctorReading.recordProcessIdentifier, heartbeat.pid);
    EXPECT_EQ(doctorReading.stamp, HeartbeatStamp::uptime);
    ASSERT_TRUE(doctorReading.age.has_value());
    EXPECT_GE(*doctorReading.age, before - heartbeat.uptime);
}

INSTANTIATE_TEST_SUITE_P(
    Records, HeartbeatRoundTripTest,
    ::testing::Values(HeartbeatRow{"ThisProcessJustNow", platform::ProcessInfo::processIdentifier(), 0.0},
                      // 2^53 + 1 has no double: a pid that passes through one anywhere comes back changed.
                      HeartbeatRow{"PidBeyondADoublesIntegers", (std::int64_t{1} << 53) + 1, 0.125},
                      HeartbeatRow{"LargestPidAnHourAgo", INT64_MAX, 3600.0},
                      HeartbeatRow{"NegativePidStampedAhead", -42, -30.5}),
    [](const ::testing::TestParamInfo<HeartbeatRow>& row) { return std::string(row.param.name); });

struct LoginEntryRow {
    const char* name;
    // The folder that holds Kiv.app, below the scratch directory.
    const char* folder;
};
void PrintTo(const LoginEntryRow& row, std::ostream* out) {
    *out << row.name;
}

class LoginEntryRoundTripTest : public RoundTripTest, public ::testing::WithParamInterface<LoginEntryRow> {};

TEST_P(LoginEntryRoundTripTest, BothReadersStartExactlyTheRegisteredGuardian) {
    const fs::path app = scratch.path() / GetParam().folder / "Kiv.app";
    const fs::path guardian =
        app / contract::guardianBundleRelativePath / contract::guardianExecutableRelativePath;
    ASSERT_FALSE(kiv::runtime::registerGuardianAtLogin(guardian));
    const std::vector<std::string> expected{guardian.string()};

    // The value the writer quotes reads back as the one argument.
    EXPECT_EQ(kiv::runtime::execArguments(kiv::runtime::execValue(guardian)), expected);

    // The entry lies where kiv-doctor looks, and the Desktop Entry reader gives its program back.
    const fs::path entryFile = kiv::runtime::guardianAutostartEntryFile(home);
    EXPECT_EQ(entryFile, home / ".config/autostart" / kiv::runtime::guardianAutostartEntryName);
    const kiv::runtime::DesktopEntry entry =
        kiv::runtime::parseDesktopEntry(testsupport::readWhole(entryFile));
    EXPECT_EQ(entry.exec, expected);
    EXPECT_FALSE(entry.hidden);

    const doctor::LoginEntry seen = doctor::examine(app).loginEntry;
    EXPECT_EQ(seen.file, entryFile);
    EXPECT_FALSE(seen.readError.has_value());
    EXPECT_EQ(seen.exec, expected);
    EXPECT_TRUE(seen.pointsToThisGuardian);
    EXPECT_FALSE(seen.hidden);

    ASSERT_FALSE(kiv::runtime::unregisterGuardianAtLogin());
    const doctor::LoginEntry gone = doctor::examine(app).loginEntry;
    ASSERT_TRUE(gone.readError.has_value());
    EXPECT_EQ(gone.readError->problem, platform::FileReadProblem::missing);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LoginEntryRoundTripTest,
    ::testing::Values(LoginEntryRow{"PlainFolder", "Applications"},
                      // What a command line reserves, kept in the one argument by the quotes.
                      LoginEntryRow{"SpacesAndShellCharacters", "My Apps; a|b & c <d> *?# (e) ~f=g"},
                      LoginEntryRow{"LettersBeyondAscii",
                                    "Programme f\xC3\xBCr K\xC3\xBCnstler \xE2\x98\x83"}),
    [](const ::testing::TestParamInfo<LoginEntryRow>& row) { return std::string(row.param.name); });

} // namespace
