// The runtime directory readers against real files in a scratch runtime directory, on the fake
// platform: the fake's uptime is the current uptime (U = 1000 s) and now is the argument
// (T = 1'000'000'000 s). Ages below are worked out from those two.
//
// The special files (a FIFO without a writer, a link to /dev/zero, a directory, an oversized file)
// prove by the test's completing that nothing blocks: a plain open of the FIFO would wait for a writer
// forever, and a plain read of /dev/zero would never end.

#include "guardian/HeartbeatRecord.hpp"
#include "guardian/RuntimeFiles.hpp"

#include "contract/MainApplication.hpp"
#include "platform/FileManager.hpp"
#include "platform/fake/FakePlatform.hpp"
#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include <sys/stat.h>

namespace {

namespace fake = platform::fake;
namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr double T = 1'000'000'000.0;
constexpr double U = 1000.0;
constexpr std::int64_t instancePID = 1234;
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::optional<double> none = std::nullopt;

class RuntimeDirectory {
  public:
    const fs::path& path() const { return scratch_.path(); }
    fs::path flag() const { return path() / std::string(contract::recoveryFlagFileName); }
    fs::path heartbeat() const { return path() / std::string(contract::heartbeatFileName); }

  private:
    testsupport::ScratchDirectory scratch_{"kiv-runtime-files-test"};
};

class RuntimeFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        fake::setUptime(U);
    }
    void TearDown() override { fake::reset(); }

    RuntimeDirectory runtime;
};

// ---- The recovery flag ----

struct FlagRow {
    std::string name;
    std::string content;
    bool expected;
};
void PrintTo(const FlagRow& row, std::ostream* out) {
    *out << row.name;
}

class RecoveryFlagTest : public RuntimeFilesTest, public ::testing::WithParamInterface<FlagRow> {};

TEST_P(RecoveryFlagTest, IsOnOnlyForExactlyYes) {
    testsupport::writeWhole(runtime.flag(), GetParam().content);
    EXPECT_EQ(readRecoveryFlag(runtime.path()), GetParam().expected);
}

const FlagRow flagRows[] = {
    {"Yes", "yes", true},
    {"YesWithLineFeed", "yes\n", false},
    {"YesWithCarriageReturnLineFeed", "yes\r\n", false},
    {"SpaceBeforeYes", " yes", false},
    {"YesWithTrailingSpace", "yes ", false},
    {"CapitalisedYes", "Yes", false},
    {"UpperCaseYes", "YES", false},
    {"LastLetterUpperCase", "yeS", false},
    {"Empty", "", false},
    {"Prefix", "ye", false},
    {"YesTwice", "yesyes", false},
    {"No", "no", false},
    {"True", "true", false},
    {"ByteOrderMarkBeforeYes", "\xEF\xBB\xBFyes", false},
    {"YesWithNul", "yes\0"s, false},
    {"InvalidUtf8", "\xFF\xFE", false},
    {"FullWidthYes", "\uFF59\uFF45\uFF53", false},
};

INSTANTIATE_TEST_SUITE_P(Content, RecoveryFlagTest, ::testing::ValuesIn(flagRows),
                         [](const ::testing::TestParamInfo<FlagRow>& info) { return info.param.name; });

TEST_F(RuntimeFilesTest, FlagIsOffWhenTheFileOrTheDirectoryIsMissing) {
    EXPECT_FALSE(readRecoveryFlag(runtime.path()));
    EXPECT_FALSE(readRecoveryFlag(runtime.path() / "missing"));
}

TEST_F(RuntimeFilesTest, FlagFollowsASymbolicLinkToARegularFile) {
    testsupport::writeWhole(runtime.path() / "elsewhere", "yes");
    fs::create_symlink(runtime.path() / "elsewhere", runtime.flag());
    EXPECT_TRUE(readRecoveryFlag(runtime.path()));
}

// ---- The heartbeat record ----

struct HeartbeatRow {
    std::string name;
    std::string content;
    std::optional<double> expected;
    std::int64_t instance = instancePID;
};
void PrintTo(const HeartbeatRow& row, std::ostream* out) {
    *out << row.name;
}

class HeartbeatTest : public RuntimeFilesTest, public ::testing::WithParamInterface<HeartbeatRow> {};

TEST_P(HeartbeatTest, GivesTheAgeOfTheInstancesRecord) {
    const HeartbeatRow& row = GetParam();
    testsupport::writeWhole(runtime.heartbeat(), row.content);
    const std::optional<double> age = readHeartbeatAge(runtime.path(), platform::Date{T}, row.instance);
    EXPECT_EQ(age, row.expected);
    // The file is nothing but the record's bytes: reading it and parsing them agree.
    EXPECT_EQ(heartbeatAgeFromRecord(row.content, platform::Date{T}, row.instance), row.expected);
}

const HeartbeatRow heartbeatRows[] = {
    // Stamps: "uptime" against U, "time" against T.
    {"Uptime", R"({"pid":1234,"uptime":990})", 10.0},
    {"FractionalUptime", R"({"pid":1234,"uptime":999.25})", 0.75},
    {"Time", R"({"pid":1234,"time":999999993})", 7.0},
    {"FractionalTime", R"({"pid":1234,"time":999999999.5})", 0.5},
    {"UptimeWinsOverTimeWhenStale", R"({"pid":1234,"uptime":900,"time":1000000000})", 100.0},
    {"UptimeWinsOverTimeWhenFresh", R"({"time":0,"uptime":995,"pid":1234})", 5.0},
    {"UptimeLargerThanCurrentGivesNegativeAge", R"({"pid":1234,"uptime":1500})", -500.0},
    {"TimeInTheFutureGivesNegativeAge", R"({"pid":1234,"time":1000000030})", -30.0},
    {"UptimeWithExponent", R"({"pid":1234,"uptime":9.9e2})", 10.0},
    {"NegativeUptime", R"({"pid":1234,"uptime":-1})", 1001.0},
    {"HugeUptimeIsStillANumber", R"({"pid":1234,"uptime":1e300})", U - 1e300},

    // "uptime" that is not a number falls back to "time".
    {"UptimeStringOfDigitsFallsBackToTime", R"({"pid":1234,"uptime":"990","time":999999980})", 20.0},
    {"UptimeTrueFallsBackToTime", R"({"pid":1234,"uptime":true,"time":999999980})", 20.0},
    {"UptimeNullFallsBackToTime", R"({"pid":1234,"uptime":null,"time":999999980})", 20.0},
    {"UptimeObjectFallsBackToTime", R"({"pid":1234,"uptime":{"s":990},"time":999999980})", 20.0},
    {"UptimeArrayFallsBackToTime", R"({"pid":1234,"uptime":[990],"time":999999980})", 20.0},

    // Neither stamp as a number.
    {"NoStamp", R"({"pid":1234})", none},
    {"StampsAsStrings", R"({"pid":1234,"uptime":"990","time":"999999980"})", none},
    {"StampsAsBooleans", R"({"pid":1234,"uptime":false,"time":true})", none},
    {"StampsOnlyNested", R"({"pid":1234,"data":{"uptime":990,"time":999999980}})", none},

    // "pid".
    {"OtherProcess", R"({"pid":1235,"uptime":990})", none},
    {"PidMissing", R"({"uptime":990,"time":999999980})", none},
    {"PidString", R"({"pid":"1234","uptime":990})", none},
    {"PidTrue", R"({"pid":true,"uptime":990})", none, 1},
    {"PidNull", R"({"pid":null,"uptime":990})", none, 0},
    {"PidWholeFloat", R"({"pid":1234.0,"uptime":990})", 10.0},
    {"PidWholeWithExponent", R"({"pid":1.234e3,"uptime":990})", 10.0},
    {"PidFractional", R"({"pid":1234.5,"uptime":990})", none},
    {"PidFractionalBelow", R"({"pid":1233.9,"uptime":990})", none},
    {"PidZeroForNoInstance", R"({"pid":0,"uptime":990})", 10.0, 0},
    {"PidNonZeroForNoInstance", R"({"pid":1234,"uptime":990})", none, 0},
    {"PidNegative", R"({"pid":-7,"uptime":990})", 10.0, -7},
    {"PidLargestSigned", R"({"pid":9223372036854775807,"uptime":990})", 10.0, int64Max},
    {"PidSmallestSigned", R"({"pid":-9223372036854775808,"uptime":990})", 10.0, int64Min},
    // Out of range must not wrap around or saturate onto a matching identifier.
    {"PidJustAboveSignedRange", R"({"pid":9223372036854775808,"uptime":990})", none, int64Min},
    {"PidLargestUnsigned", R"({"pid":18446744073709551615,"uptime":990})", none, -1},
    {"PidAboveUnsignedRange", R"({"pid":18446744073709551616,"uptime":990})", none, 0},
    {"PidExponentOutOfRange", R"({"pid":1e19,"uptime":990})", none, int64Min},
    {"PidFloatRoundingToTwoToThe63", R"({"pid":9223372036854775807.0,"uptime":990})", none, int64Max},
    {"PidOutOfRangeNegative", R"({"pid":-1e19,"uptime":990})", none, int64Min},

    // Not an object, or not JSON.
    {"Empty", "", none},
    {"EmptyObject", "{}", none},
    {"TopLevelArray", R"([{"pid":1234,"uptime":990}])", none},
    {"BareNumber", "990", none},
    {"BareString", R"("pid")", none},
    {"Null", "null", none},
    {"HalfWritten", R"({"pid":1234,"upt)", none},
    {"MissingClosingBrace", R"({"pid":1234,"uptime":990)", none},
    {"TrailingGarbage", R"({"pid":1234,"uptime":990} x)", none},
    {"TwoObjects", R"({"pid":1234,"uptime":990}{"pid":1234,"uptime":990})", none},
    {"TrailingComma", R"({"pid":1234,"uptime":990,})", none},
    {"Comment", "{\"pid\":1234,/* a */\"uptime\":990}", none},
    {"SingleQuotes", "{'pid':1234,'uptime':990}", none},
    {"NaNLiteral", R"({"pid":1234,"uptime":NaN})", none},
    {"InfinityLiteral", R"({"pid":1234,"uptime":Infinity})", none},
    {"NumberTooLargeForADouble", R"({"pid":1234,"uptime":1e400})", none},
    {"LeadingZero", R"({"pid":01234,"uptime":990})", none},
    {"InvalidUtf8InAString", "{\"pid\":1234,\"uptime\":990,\"note\":\"\xFF\"}", none},
    {"InvalidUtf8InAKey", "{\"pid\":1234,\"uptime\":990,\"\xC0\xA0\":1}", none},
    {"InvalidUtf8OutsideStrings", "\xFF{\"pid\":1234,\"uptime\":990}", none},
    {"UnpairedSurrogateEscape", R"({"pid":1234,"uptime":990,"note":"\ud800"})", none},
    {"NulAfterTheObject", "{\"pid\":1234,\"uptime\":990}\0"s, none},
    {"NulAndGarbageAfterTheObject", "{\"pid\":1234,\"uptime\":990}\0garbage"s, none},
    {"ZeroFilled", std::string(64, '\0'), none},
    {"Utf16", "{\0\"\0p\0i\0d\0\"\0:\0\x31\0}\0"s, none},

    // Accepted around a record.
    {"Whitespace", " \t\r\n{ \"pid\" : 1234 , \"uptime\" : 990 }\n", 10.0},
    {"OtherMembersIgnored", R"({"version":"2.1","pid":1234,"extra":[1,{"a":null}],"uptime":990})", 10.0},
    {"ValidMultiByteTextElsewhere", R"({"pid":1234,"uptime":990,"note":"caf\u00e9 ☕"})", 10.0},
    {"ByteOrderMarkIsIgnored", "\xEF\xBB\xBF{\"pid\":1234,\"uptime\":990}", 10.0},
    {"DuplicateMemberLastWins", R"({"pid":1,"pid":1234,"uptime":1,"uptime":990})", 10.0},
};

INSTANTIATE_TEST_SUITE_P(Record, HeartbeatTest, ::testing::ValuesIn(heartbeatRows),
                         [](const ::testing::TestParamInfo<HeartbeatRow>& info) { return info.param.name; });

TEST_F(RuntimeFilesTest, UptimeIsReadWhenTheHeartbeatIsRead) {
    testsupport::writeWhole(runtime.heartbeat(), R"({"pid":1234,"uptime":990,"time":999999980})");
    EXPECT_EQ(readHeartbeatAge(runtime.path(), platform::Date{T}, instancePID), 10.0);
    fake::setUptime(U + 45.5);
    EXPECT_EQ(readHeartbeatAge(runtime.path(), platform::Date{T}, instancePID), 55.5);
    // "time" is measured against the now given, not against any clock.
    testsupport::writeWhole(runtime.heartbeat(), R"({"pid":1234,"time":999999980})");
    EXPECT_EQ(readHeartbeatAge(runtime.path(), platform::Date{T + 100.0}, instancePID), 120.0);
}

TEST_F(RuntimeFilesTest, HeartbeatIsNoneWhenTheFileOrTheDirectoryIsMissing) {
    EXPECT_EQ(readHeartbeatAge(runtime.path(), platform::Date{T}, instancePID), none);
    EXPECT_EQ(readHeartbeatAge(runtime.path() / "missing", platform::Date{T}, instancePID), none);
}

TEST_F(RuntimeFilesTest, HeartbeatOfUpTo64KiBIsReadAndALargerOneIsNone) {
    const std::string record = R"({"pid":1234,"uptime":990})";
    const std::string atLimit = record + std::string(heartbeatRecordLimit - record.size(), ' ');
    ASSERT_EQ(atLimit.size(), 65536u);
    testsupport::writeWhole(runtime.heartbeat(), atLimit);
    EXPECT_EQ(readHeartbeatAge(runtime.path(), platform::Date{T}, instancePID), 10.0);

    testsupport::writeWhole(runtime.heartbeat(), atLimit + " ");
    EXPECT_EQ(readHeartbeatAge(runtime.path(), platform::Date{T}, instancePID), none);
}

TEST_F(RuntimeFilesTest, HeartbeatFollowsASymbolicLinkToARegularFile) {
    testsupport::writeWhole(runtime.path() / "elsewhere", R"({"pid":1234,"uptime":990})");
    fs::create_symlink(runtime.path() / "elsewhere", runtime.heartbeat());
    EXPECT_EQ(readHeartbeatAge(runtime.path(), platform::Date{T}, instancePID), 10.0);
}

// ---- What lies under either name need not be a regular file ----

enum class Special { fifo, linkToDevZero, directory, oversized, danglingLink };

struct SpecialRow {
    std::string name;
    Special kind;
};
void PrintTo(const SpecialRow& row, std::ostream* out) {
    *out << row.name;
}

class SpecialFileTest : public RuntimeFilesTest, public ::testing::WithParamInterface<SpecialRow> {
  protected:
    // Puts the special file under `file`; `prefix` is what an oversized file begins with.
    static void make(Special kind, const fs::path& file, const std::string& prefix) {
        switch (kind) {
        case Special::fifo:
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
            break;
        case Special::linkToDevZero:
            fs::create_symlink("/dev/zero", file);
            break;
        case Special::directory:
            fs::create_directory(file);
            break;
        case Special::oversized:
            // 1 MiB that begins with valid content: only the size can refuse it.
            testsupport::writeWhole(file, prefix + std::string((1u << 20) - prefix.size(), ' '));
            break;
        case Special::danglingLink:
            fs::create_symlink(file.parent_path() / "nowhere", file);
            break;
        }
    }
};

TEST_P(SpecialFileTest, FlagIsOffAtOnce) {
    make(GetParam().kind, runtime.flag(), "yes");
    EXPECT_FALSE(readRecoveryFlag(runtime.path()));
}

TEST_P(SpecialFileTest, HeartbeatIsNoneAtOnce) {
    make(GetParam().kind, runtime.heartbeat(), R"({"pid":1234,"uptime":990})");
    EXPECT_EQ(readHeartbeatAge(runtime.path(), platform::Date{T}, instancePID), none);
}

const SpecialRow specialRows[] = {
    {"FifoWithoutWriter", Special::fifo},    {"LinkToDevZero", Special::linkToDevZero},
    {"Directory", Special::directory},       {"Oversized", Special::oversized},
    {"DanglingLink", Special::danglingLink},
};

INSTANTIATE_TEST_SUITE_P(Kind, SpecialFileTest, ::testing::ValuesIn(specialRows),
                         [](const ::testing::TestParamInfo<SpecialRow>& info) { return info.param.name; });

// The open descriptors of this process, by number.
std::set<std::string> openDescriptors() {
    std::set<std::string> descriptors;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        descriptors.insert(entry.path().filename().string());
    }
    return descriptors;
}

TEST_F(RuntimeFilesTest, ReadsLeaveNoDescriptorOpen) {
    // One of each outcome under both names: read, refused as too long, refused as not a regular file,
    // and missing.
    testsupport::writeWhole(runtime.flag(), "yes");
    testsupport::writeWhole(runtime.heartbeat(), R"({"pid":1234,"uptime":990})");
    RuntimeDirectory other;
    testsupport::writeWhole(other.flag(), "yes\n");
    testsupport::writeWhole(other.heartbeat(), std::string(heartbeatRecordLimit + 1, ' '));
    RuntimeDirectory special;
    ASSERT_EQ(mkfifo(special.flag().c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", special.heartbeat());

    const std::set<std::string> before = openDescriptors();
    for (const fs::path& directory :
         {runtime.path(), other.path(), special.path(), runtime.path() / "missing"}) {
        static_cast<void>(readRecoveryFlag(directory));
        static_cast<void>(readHeartbeatAge(directory, platform::Date{T}, instancePID));
    }
    EXPECT_EQ(openDescriptors(), before);
}

// ---- The bounded read underneath ----

TEST_F(RuntimeFilesTest, BoundedReadTellsAFileOfExactlyTheLimitFromALongerOne) {
    const fs::path file = runtime.path() / "file";
    for (const std::string& content : {""s, "a"s, "abc"s, "abcd"s, std::string(5000, 'x')}) {
        testsupport::writeWhole(file, content);
        EXPECT_EQ(platform::readFileBounded(file, content.size()), content) << content.size() << " bytes";
        if (!content.empty()) {
            EXPECT_EQ(platform::readFileBounded(file, content.size() - 1), std::nullopt)
                << content.size() << " bytes";
        }
        EXPECT_EQ(platform::readFileBounded(file, content.size() + 100), content)
            << content.size() << " bytes";
    }
}

TEST_F(RuntimeFilesTest, BoundedReadDoesNotTrustAReportedSizeOfZero) {
    // Files under /proc report a size of 0 and have content: the read grows past the size it was told
    // and still stops at the limit.
    const std::optional<std::string> status = platform::readFileBounded("/proc/self/status", 1u << 20);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("Name:"), std::string::npos);
    EXPECT_GT(status->size(), 64u);
    EXPECT_EQ(platform::readFileBounded("/proc/self/status", 16), std::nullopt);
}

} // namespace
