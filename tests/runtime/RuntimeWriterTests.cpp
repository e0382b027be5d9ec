// The runtime writer library against real files in a scratch directory.

#include "platform/Date.hpp"
#include "platform/ProcessInfo.hpp"
#include "runtime/RuntimeWriter.hpp"

#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testsupport::namesIn;
using testsupport::permissionsOf;
using testsupport::readWhole;

// A scratch home with no runtime directory yet; the writer must create every level below it.
class RuntimeWriterTest : public ::testing::Test {
  protected:
    testsupport::ScratchDirectory scratch{"kiv-writer"};
    fs::path directory = scratch.path() / "Library/Application Support/Kiv/Runtime";
};

TEST_F(RuntimeWriterTest, EnablingCreatesThePrivateDirectoryAndAFlagOfExactlyYes) {
    const mode_t previous = ::umask(0277); // would leave the owner unable to enter a plain mkdir's result
    const std::error_code error = kiv::runtime::RuntimeWriter(directory).enableSupervision();
    ::umask(previous);

    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(permissionsOf(directory), 0700u);
    EXPECT_EQ(readWhole(directory / "recovery-enabled"), "yes");
    EXPECT_EQ(namesIn(directory), std::set<std::string>{"recovery-enabled"});
}

TEST_F(RuntimeWriterTest, EnablingTwiceAndDisablingTwiceLeaveNothingBehind) {
    const kiv::runtime::RuntimeWriter writer(directory);
    ASSERT_FALSE(writer.enableSupervision());
    ASSERT_FALSE(writer.enableSupervision());
    EXPECT_EQ(readWhole(directory / "recovery-enabled"), "yes");
    EXPECT_EQ(namesIn(directory), std::set<std::string>{"recovery-enabled"});

    EXPECT_FALSE(writer.disableSupervision());
    EXPECT_FALSE(fs::exists(directory / "recovery-enabled"));
    // Off is off: an absent flag (or an absent directory) is what was asked for.
    EXPECT_FALSE(writer.disableSupervision());
    EXPECT_FALSE(kiv::runtime::RuntimeWriter(scratch.path() / "missing").disableSupervision());
    EXPECT_TRUE(namesIn(directory).empty());
}

TEST_F(RuntimeWriterTest, DisablingLeavesTheHeartbeatAlone) {
    const kiv::runtime::RuntimeWriter writer(directory);
    ASSERT_FALSE(writer.enableSupervision());
    ASSERT_FALSE(writer.writeHeartbeat(kiv::runtime::Heartbeat{7, 1.0, 2.0}));
    ASSERT_FALSE(writer.disableSupervision());
    EXPECT_EQ(namesIn(directory), std::set<std::string>{"heartbeat.json"});
}

TEST_F(RuntimeWriterTest, HeartbeatIsOneCompactObjectWithPidUptimeTime) {
    ASSERT_FALSE(kiv::runtime::RuntimeWriter(directory).writeHeartbeat(
        kiv::runtime::Heartbeat{1234, 56.25, 1700000000.5}));
    EXPECT_EQ(readWhole(directory / "heartbeat.json"), R"({"pid":1234,"uptime":56.25,"time":1700000000.5})");
    EXPECT_EQ(permissionsOf(directory), 0700u);
    EXPECT_EQ(namesIn(directory), std::set<std::string>{"heartbeat.json"});
}

TEST_F(RuntimeWriterTest, HeartbeatKeepsFullPrecisionAndLargePids) {
    const kiv::runtime::Heartbeat heartbeat{4194304, 123456.789012345678, 1712345678.123456789};
    ASSERT_FALSE(kiv::runtime::RuntimeWriter(directory).writeHeartbeat(heartbeat));
    const auto record = nlohmann::json::parse(readWhole(directory / "heartbeat.json"));
    EXPECT_EQ(record.at("pid").get<std::int64_t>(), heartbeat.pid);
    EXPECT_EQ(record.at("uptime").get<double>(), heartbeat.uptime);
    EXPECT_EQ(record.at("time").get<double>(), heartbeat.time);
}

TEST_F(RuntimeWriterTest, DefaultHeartbeatIsThisProcessStampedNowOnBothClocks) {
    const double uptimeBefore = platform::ProcessInfo::systemUptime();
    const double timeBefore = platform::Date::now().timeIntervalSince1970;
    ASSERT_FALSE(kiv::runtime::RuntimeWriter(directory).writeHeartbeat());
    const double uptimeAfter = platform::ProcessInfo::systemUptime();
    const double timeAfter = platform::Date::now().timeIntervalSince1970;

    const auto record = nlohmann::json::parse(readWhole(directory / "heartbeat.json"));
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record.size(), 3u);
    ASSERT_TRUE(record.at("pid").is_number_integer());
    EXPECT_EQ(record.at("pid").get<std::int64_t>(), static_cast<std::int64_t>(::getpid()));
    EXPECT_GE(record.at("uptime").get<double>(), uptimeBefore);
    EXPECT_LE(record.at("uptime").get<double>(), uptimeAfter);
    EXPECT_GE(record.at("time").get<double>(), timeBefore);
    EXPECT_LE(record.at("time").get<double>(), timeAfter);
}

// A rewrite replaces the file rather than rewriting it in place: a reader that opened the old record
// still reads it whole, and the name then holds the new record whole.
TEST_F(RuntimeWriterTest, RewriteReplacesTheFileAndLeavesNoTemporaryName) {
    const kiv::runtime::RuntimeWriter writer(directory);
    ASSERT_FALSE(writer.writeHeartbeat(kiv::runtime::Heartbeat{1, 10.0, 100.0}));
    const std::string first = readWhole(directory / "heartbeat.json");

    const int reader = ::open((directory / "heartbeat.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (int beat = 2; beat <= 20; ++beat) {
        ASSERT_FALSE(writer.writeHeartbeat(kiv::runtime::Heartbeat{beat, 10.0 * beat, 100.0 * beat}));
    }
    char buffer[256] = {};
    const ssize_t length = ::read(reader, buffer, sizeof buffer);
    ASSERT_EQ(::close(reader), 0);
    EXPECT_EQ(std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0), first);

    EXPECT_EQ(readWhole(directory / "heartbeat.json"), R"({"pid":20,"uptime":200.0,"time":2000.0})");
    EXPECT_EQ(namesIn(directory), std::set<std::string>{"heartbeat.json"});
}

TEST_F(RuntimeWriterTest, RemovingTheHeartbeatIsIdempotent) {
    const kiv::runtime::RuntimeWriter writer(directory);
    ASSERT_FALSE(writer.writeHeartbeat());
    EXPECT_FALSE(writer.removeHeartbeat());
    EXPECT_FALSE(fs::exists(directory / "heartbeat.json"));
    EXPECT_FALSE(writer.removeHeartbeat());
}

TEST_F(RuntimeWriterTest, AnExistingDirectoryIsUsedAsItIs) {
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms(0750));
    ASSERT_FALSE(kiv::runtime::RuntimeWriter(directory).enableSupervision());
    EXPECT_EQ(permissionsOf(directory), 0750u);
    EXPECT_EQ(readWhole(directory / "recovery-enabled"), "yes");
}

// Failures come back as error codes, keep the previous state and leave no temporary file, also for a
// privileged user (these are not permission failures).
TEST_F(RuntimeWriterTest, AFileWhereTheDirectoryShouldBeIsAFailure) {
    fs::create_directories(directory.parent_path());
    std::ofstream(directory) << "not a directory";
    const kiv::runtime::RuntimeWriter writer(directory);
    EXPECT_EQ(writer.enableSupervision(), std::make_error_code(std::errc::not_a_directory));
    EXPECT_TRUE(writer.writeHeartbeat());
    EXPECT_EQ(readWhole(directory), "not a directory");
}

TEST_F(RuntimeWriterTest, AFailedRenameKeepsNothingButWhatWasThere) {
    const kiv::runtime::RuntimeWriter writer(directory);
    ASSERT_FALSE(writer.enableSupervision());
    // A non-empty directory under the heartbeat's name: the rename over it must fail.
    fs::create_directories(directory / "heartbeat.json" / "occupied");
    EXPECT_TRUE(writer.writeHeartbeat());
    EXPECT_EQ(namesIn(directory), (std::set<std::string>{"heartbeat.json", "recovery-enabled"}));
    EXPECT_TRUE(fs::is_directory(directory / "heartbeat.json" / "occupied"));
    EXPECT_EQ(readWhole(directory / "recovery-enabled"), "yes");
    // Removing it is refused too, and reported.
    EXPECT_TRUE(writer.removeHeartbeat());
}

// A full disk as the writer meets it: each write gets two bytes into the temporary file and then
// fails (RLIMIT_FSIZE, in a child so that the limit ends with it). Every failed write, a beat after
// beat, takes its temporary file with it, and the files as they were stay whole.
TEST_F(RuntimeWriterTest, WritesThatFailPartWayLeaveNoTemporaryFile) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const kiv::runtime::RuntimeWriter writer(directory);
    ASSERT_FALSE(writer.enableSupervision());
    ASSERT_FALSE(writer.writeHeartbeat(kiv::runtime::Heartbeat{1, 10.0, 100.0}));
    ASSERT_FALSE(writer.disableSupervision());
    const std::string before = readWhole(directory / "heartbeat.json");

    const auto failingWrites = [&] {
        const rlimit twoBytes{2, 2};
        if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &twoBytes) != 0) {
            _exit(2);
        }
        const std::error_code fileTooLarge = std::make_error_code(std::errc::file_too_large);
        for (int beat = 2; beat <= 4; ++beat) {
            if (writer.writeHeartbeat(kiv::runtime::Heartbeat{beat, 10.0 * beat, 100.0 * beat}) !=
                fileTooLarge) {
                _exit(3);
            }
        }
        _exit(writer.enableSupervision() == fileTooLarge ? 0 : 4);
    };
    EXPECT_EXIT(failingWrites(), ::testing::ExitedWithCode(0), "");

    EXPECT_EQ(namesIn(directory), std::set<std::string>{"heartbeat.json"});
    EXPECT_EQ(readWhole(directory / "heartbeat.json"), before);
}

} // namespace
