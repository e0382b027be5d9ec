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
#include "tests/support/DescriptorTableFull.hpp"
#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The tick's readers, on the files of the runtime directory `directory`.
bool flagOn(const fs::path& directory) {
    return readRecoveryFlagFile(RuntimeFileLocations(directory).recoveryFlag) == RecoveryFlag::on;
}
std::optional<double> heartbeatAge(const fs::path& directory, platform::Date now, std::int64_t instance) {
    return readHeartbeatFile(RuntimeFileLocations(directory).heartbeat, now, instance).heartbeatAge();
}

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
    EXPECT_EQ(flagOn(runtime.path()), GetParam().expected);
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
    EXPECT_FALSE(flagOn(runtime.path()));
    EXPECT_FALSE(flagOn(runtime.path() / "missing"));
}

TEST_F(RuntimeFilesTest, FlagFollowsASymbolicLinkToARegularFile) {
    testsupport::writeWhole(runtime.path() / "elsewhere", "yes");
    fs::create_symlink(runtime.path() / "elsewhere", runtime.flag());
    EXPECT_TRUE(flagOn(runtime.path()));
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
    const std::optional<double> age = heartbeatAge(runtime.path(), platform::Date{T}, row.instance);
    EXPECT_EQ(age, row.expected);
    // The file is nothing but the record's bytes: reading it and parsing them agree.
    EXPECT_EQ(heartbeatFromRecord(row.content, platform::Date{T}, row.instance).heartbeatAge(), row.expected);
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
    {"UptimeReadToTheNearestDouble", R"({"pid":1234,"uptime":990.00000000000011})", U - 990.00000000000011},
    {"UptimeTooSmallForADoubleReadsAsZero", R"({"pid":1234,"uptime":1e-400})", U},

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
    // 2^63 converted anyway would come out as the smallest signed value on common hardware.
    {"PidFloatTwoToThe63", R"({"pid":9223372036854775808.0,"uptime":990})", none, int64Min},
    // -2^63 is the one floating value at the range's edge that converts exactly.
    {"PidFloatMinusTwoToThe63", R"({"pid":-9223372036854775808.0,"uptime":990})", 10.0, int64Min},
    {"PidFloatJustBelowMinusTwoToThe63", R"({"pid":-9223372036854777856.0,"uptime":990})", none, int64Min},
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

// The reader keeps only the three top-level members while the record is parsed: a member's last value
// counts, whatever its kind, and the same names one level down count for nothing, also inside one of
// the three.
const HeartbeatRow repeatedAndNestedMemberRows[] = {
    {"LaterUptimeStringFallsBackToTime", R"({"pid":1234,"uptime":990,"uptime":"990","time":999999980})",
     20.0},
    {"LaterUptimeObjectFallsBackToTime", R"({"pid":1234,"uptime":990,"uptime":{},"time":999999980})", 20.0},
    {"LaterPidStringCountsAsNone", R"({"pid":1234,"pid":"1234","uptime":990})", none},
    {"LaterPidArrayCountsAsNone", R"({"pid":1234,"pid":[1234],"uptime":990})", none},
    {"LaterNumberAfterAString", R"({"pid":"x","pid":1234,"uptime":"x","uptime":990})", 10.0},
    {"NamesInsideAMemberValue", R"({"uptime":{"uptime":1,"pid":1234},"pid":{"pid":1234},"time":1})", none},
    {"NamesInsideAnArrayMember", R"({"pid":1234,"list":[{"uptime":1},{"pid":1}],"uptime":990})", 10.0},
    {"NestedObjectAfterTheMembers", R"({"pid":1234,"uptime":990,"data":{"pid":1,"uptime":1}})", 10.0},
};

INSTANTIATE_TEST_SUITE_P(Members, HeartbeatTest, ::testing::ValuesIn(repeatedAndNestedMemberRows),
                         [](const ::testing::TestParamInfo<HeartbeatRow>& info) { return info.param.name; });

TEST_F(RuntimeFilesTest, UptimeIsReadWhenTheHeartbeatIsRead) {
    testsupport::writeWhole(runtime.heartbeat(), R"({"pid":1234,"uptime":990,"time":999999980})");
    EXPECT_EQ(heartbeatAge(runtime.path(), platform::Date{T}, instancePID), 10.0);
    fake::setUptime(U + 45.5);
    EXPECT_EQ(heartbeatAge(runtime.path(), platform::Date{T}, instancePID), 55.5);
    // "time" is measured against the now given, not against any clock.
    testsupport::writeWhole(runtime.heartbeat(), R"({"pid":1234,"time":999999980})");
    EXPECT_EQ(heartbeatAge(runtime.path(), platform::Date{T + 100.0}, instancePID), 120.0);
}

TEST_F(RuntimeFilesTest, HeartbeatIsNoneWhenTheFileOrTheDirectoryIsMissing) {
    EXPECT_EQ(heartbeatAge(runtime.path(), platform::Date{T}, instancePID), none);
    EXPECT_EQ(heartbeatAge(runtime.path() / "missing", platform::Date{T}, instancePID), none);
}

TEST_F(RuntimeFilesTest, HeartbeatOfUpTo64KiBIsReadAndALargerOneIsNone) {
    const std::string record = R"({"pid":1234,"uptime":990})";
    const std::string atLimit = record + std::string(heartbeatRecordLimit - record.size(), ' ');
    ASSERT_EQ(atLimit.size(), 65536u);
    testsupport::writeWhole(runtime.heartbeat(), atLimit);
    EXPECT_EQ(heartbeatAge(runtime.path(), platform::Date{T}, instancePID), 10.0);

    testsupport::writeWhole(runtime.heartbeat(), atLimit + " ");
    EXPECT_EQ(heartbeatAge(runtime.path(), platform::Date{T}, instancePID), none);
}

TEST_F(RuntimeFilesTest, HeartbeatFollowsASymbolicLinkToARegularFile) {
    testsupport::writeWhole(runtime.path() / "elsewhere", R"({"pid":1234,"uptime":990})");
    fs::create_symlink(runtime.path() / "elsewhere", runtime.heartbeat());
    EXPECT_EQ(heartbeatAge(runtime.path(), platform::Date{T}, instancePID), 10.0);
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
    EXPECT_FALSE(flagOn(runtime.path()));
}

TEST_P(SpecialFileTest, HeartbeatIsNoneAtOnce) {
    make(GetParam().kind, runtime.heartbeat(), R"({"pid":1234,"uptime":990})");
    EXPECT_EQ(heartbeatAge(runtime.path(), platform::Date{T}, instancePID), none);
}

const SpecialRow specialRows[] = {
    {"FifoWithoutWriter", Special::fifo},    {"LinkToDevZero", Special::linkToDevZero},
    {"Directory", Special::directory},       {"Oversized", Special::oversized},
    {"DanglingLink", Special::danglingLink},
};

INSTANTIATE_TEST_SUITE_P(Kind, SpecialFileTest, ::testing::ValuesIn(specialRows),
                         [](const ::testing::TestParamInfo<SpecialRow>& info) { return info.param.name; });

// ---- Why a reading is what it is ----
//
// Each row puts one thing under the file's name (or breaks the way to it) and states the reading's
// verdict and reason. "TableFull" reads with this process's descriptor table full (EMFILE), for real;
// "Forbidden" reads as an unprivileged user in a child when the test runs as root, who could read
// anything.

enum class Under {
    content,      // a regular file holding `content`
    nothing,      // no file
    noDirectory,  // no runtime directory
    fileOnTheWay, // the runtime directory is a regular file (ENOTDIR)
    linkLoop,     // a symbolic link to itself (ELOOP)
    longName,     // a runtime directory name longer than a file name can be (ENAMETOOLONG)
    fifo,         // a FIFO without a writer
    directory,    // a directory
    socket,       // a bound Unix socket (ENXIO)
    forbidden,    // a regular file that may not be read (EACCES)
    tableFull,    // "yes" or a valid record, read while no descriptor is left (EMFILE)
};

// Puts what `under` names at `file` in `runtime` (or breaks the way to it); returns the runtime
// directory to read.
fs::path place(Under under, const RuntimeDirectory& runtime, const fs::path& file,
               const std::string& content) {
    switch (under) {
    case Under::content:
    case Under::tableFull:
        testsupport::writeWhole(file, content);
        break;
    case Under::nothing:
        break;
    case Under::noDirectory:
        return runtime.path() / "missing";
    case Under::fileOnTheWay:
        testsupport::writeWhole(runtime.path() / "plain", "");
        return runtime.path() / "plain";
    case Under::linkLoop:
        fs::create_symlink(file, file);
        break;
    case Under::longName:
        return runtime.path() / std::string(300, 'd');
    case Under::fifo:
        EXPECT_EQ(mkfifo(file.c_str(), 0600), 0);
        break;
    case Under::directory:
        fs::create_directory(file);
        break;
    case Under::socket: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(file.string().size(), sizeof(address.sun_path));
        file.string().copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::close(fd), 0); // the socket file stays
        break;
    }
    case Under::forbidden:
        testsupport::writeWhole(file, content);
        fs::permissions(file, fs::perms::none);
        break;
    }
    return runtime.path();
}

// A reading boiled down to what the rows state: the verdict, the reason, and the errno behind it.
struct Outcome {
    int verdict = 0;
    int reason = -1;
    int error = 0;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};
void PrintTo(const Outcome& outcome, std::ostream* out) {
    *out << "{verdict " << outcome.verdict << ", reason " << outcome.reason << ", errno " << outcome.error
         << "}";
}

// Runs `read` as `under` requires: with the descriptor table full, as another user, or plainly.
Outcome readAs(Under under, const std::function<Outcome()>& read) {
    if (under == Under::tableFull) {
        testsupport::DescriptorTableFull full;
        return read();
    }
    if (under != Under::forbidden || ::geteuid() != 0) {
        return read();
    }
    // Root reads everything: the read runs in a child that has become "nobody" and hands its outcome
    // back through a pipe.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return {};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        Outcome outcome{-1, -1, 0};
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
            outcome = read();
        }
        const bool sent = ::write(pipeEnds[1], &outcome, sizeof outcome) == sizeof outcome;
        ::_exit(sent ? 0 : 1);
    }
    EXPECT_EQ(::close(pipeEnds[1]), 0);
    Outcome outcome{-1, -1, 0};
    EXPECT_EQ(::read(pipeEnds[0], &outcome, sizeof outcome), static_cast<ssize_t>(sizeof outcome));
    EXPECT_EQ(::close(pipeEnds[0]), 0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return outcome;
}

constexpr int noReason = -1;
constexpr int on = static_cast<int>(RecoveryFlag::on);
constexpr int off = static_cast<int>(RecoveryFlag::off);
constexpr int unreadable = static_cast<int>(RecoveryFlag::unreadable);
constexpr int missing = static_cast<int>(platform::FileReadProblem::missing);
constexpr int permission = static_cast<int>(platform::FileReadProblem::permission);
constexpr int notRegularFile = static_cast<int>(platform::FileReadProblem::notRegularFile);
constexpr int readUnreadable = static_cast<int>(platform::FileReadProblem::unreadable);

struct FlagReasonRow {
    std::string name;
    Under under;
    std::string content;
    Outcome expected;
    std::string firstBytes = {};
};
void PrintTo(const FlagReasonRow& row, std::ostream* out) {
    *out << row.name;
}

class RecoveryFlagReasonTest : public RuntimeFilesTest,
                               public ::testing::WithParamInterface<FlagReasonRow> {};

TEST_P(RecoveryFlagReasonTest, TellsOffFromUnreadable) {
    const FlagReasonRow& row = GetParam();
    const fs::path directory = place(row.under, runtime, runtime.flag(), row.content);
    RecoveryFlagReading reading;
    const Outcome outcome = readAs(row.under, [&] {
        reading = readRecoveryFlagState(directory);
        return Outcome{static_cast<int>(reading.state),
                       reading.readError ? static_cast<int>(reading.readError->problem) : noReason,
                       reading.readError ? reading.readError->error : 0};
    });
    EXPECT_EQ(outcome, row.expected);
    EXPECT_EQ(reading.firstBytes, row.firstBytes);
    // The tick's reader agrees.
    if (row.under != Under::tableFull && row.under != Under::forbidden) {
        EXPECT_EQ(static_cast<int>(readRecoveryFlagFile(RuntimeFileLocations(directory).recoveryFlag)),
                  row.expected.verdict);
    }
}

const FlagReasonRow flagReasonRows[] = {
    {"Yes", Under::content, "yes", {on, noReason, 0}, "yes"},
    {"YesWithLineFeedShowsItsBytes", Under::content, "yes\n", {off, noReason, 0}, "yes\n"},
    {"LongContentKeepsItsFirstBytes",
     Under::content,
     "yes, please switch it on",
     {off, noReason, 0},
     "yes, please swit"},
    {"Missing", Under::nothing, "", {off, missing, ENOENT}},
    {"NoRuntimeDirectory", Under::noDirectory, "", {off, missing, ENOENT}},
    {"FileOnTheWay", Under::fileOnTheWay, "", {off, missing, ENOTDIR}},
    {"LinkLoop", Under::linkLoop, "", {off, missing, ELOOP}},
    {"NameTooLong", Under::longName, "", {off, missing, ENAMETOOLONG}},
    {"Fifo", Under::fifo, "", {off, notRegularFile, 0}},
    {"Directory", Under::directory, "", {off, notRegularFile, 0}},
    {"Socket", Under::socket, "", {off, notRegularFile, ENXIO}},
    {"Forbidden", Under::forbidden, "yes", {off, permission, EACCES}},
    {"DescriptorTableFull", Under::tableFull, "yes", {unreadable, readUnreadable, EMFILE}},
};

INSTANTIATE_TEST_SUITE_P(Reason, RecoveryFlagReasonTest, ::testing::ValuesIn(flagReasonRows),
                         [](const ::testing::TestParamInfo<FlagReasonRow>& info) { return info.param.name; });

// Why a heartbeat counts as none, as one number that a child process can hand back: the read's problem,
// or 100 + the record's.
struct Why {
    int code;
    constexpr Why(platform::FileReadProblem problem) : code(static_cast<int>(problem)) {}
    constexpr Why(HeartbeatRecordProblem problem) : code(100 + static_cast<int>(problem)) {}
};
int whyCode(const HeartbeatReading& reading) {
    if (reading.readError) {
        return Why(reading.readError->problem).code;
    }
    return reading.recordProblem ? Why(*reading.recordProblem).code : noReason;
}

struct HeartbeatReasonRow {
    std::string name;
    Under under;
    std::string content;
    std::optional<Why> problem;
    std::optional<HeartbeatStamp> stamp = {};
    std::optional<double> age = {};
    std::optional<std::int64_t> recordPID = {};
    int readErrno = 0;
};
void PrintTo(const HeartbeatReasonRow& row, std::ostream* out) {
    *out << row.name;
}

class HeartbeatReasonTest : public RuntimeFilesTest,
                            public ::testing::WithParamInterface<HeartbeatReasonRow> {};

TEST_P(HeartbeatReasonTest, SaysWhyItCountsAsNone) {
    const HeartbeatReasonRow& row = GetParam();
    const fs::path directory = place(row.under, runtime, runtime.heartbeat(), row.content);
    HeartbeatReading reading;
    const Outcome outcome = readAs(row.under, [&] {
        reading = readHeartbeat(directory, platform::Date{T}, instancePID);
        return Outcome{0, whyCode(reading), reading.readError ? reading.readError->error : 0};
    });
    EXPECT_EQ(outcome, (Outcome{0, row.problem ? row.problem->code : noReason, row.readErrno}));
    if (row.under == Under::forbidden && ::geteuid() == 0) {
        return; // the rest of the reading stayed in the child
    }
    EXPECT_EQ(reading.stamp, row.stamp);
    EXPECT_EQ(reading.age, row.age);
    EXPECT_EQ(reading.recordProcessIdentifier, row.recordPID);
    EXPECT_EQ(reading.instanceProcessIdentifier, instancePID);
    EXPECT_EQ(reading.heartbeatAge(), row.problem ? none : row.age);
}

using R = platform::FileReadProblem;
using P = HeartbeatRecordProblem;
using S = HeartbeatStamp;
const HeartbeatReasonRow heartbeatReasonRows[] = {
    {"Uptime", Under::content, R"({"pid":1234,"uptime":990,"time":0})", std::nullopt, S::uptime, 10.0, 1234},
    {"Time", Under::content, R"({"pid":1234,"uptime":"990","time":999999993})", std::nullopt, S::time, 7.0,
     1234},
    {"Missing", Under::nothing, "", R::missing, {}, {}, {}, ENOENT},
    {"NoRuntimeDirectory", Under::noDirectory, "", R::missing, {}, {}, {}, ENOENT},
    {"Fifo", Under::fifo, "", R::notRegularFile},
    {"Directory", Under::directory, "", R::notRegularFile},
    {"OverTheLimit", Under::content, std::string(heartbeatRecordLimit + 1, ' '), R::tooLarge},
    {"Forbidden", Under::forbidden, R"({"pid":1234,"uptime":990})", R::permission, {}, {}, {}, EACCES},
    {"DescriptorTableFull",
     Under::tableFull,
     R"({"pid":1234,"uptime":990})",
     R::unreadable,
     {},
     {},
     {},
     EMFILE},
    {"NotJSON", Under::content, R"({"pid":1234,"upt)", P::notJSONObject},
    {"TopLevelArray", Under::content, R"([{"pid":1234,"uptime":990}])", P::notJSONObject},
    {"NoNumericStamp",
     Under::content,
     R"({"pid":1234,"uptime":"990","time":true})",
     P::noNumericStamp,
     {},
     {},
     1234},
    // A missing stamp is told before a missing "pid".
    {"NoStampAndNoPid", Under::content, R"({})", P::noNumericStamp},
    {"PidMissing", Under::content, R"({"uptime":990})", P::pidMissing, S::uptime, 10.0},
    {"PidString", Under::content, R"({"pid":"1234","time":999999993})", P::pidNotInteger, S::time, 7.0},
    {"PidFractional", Under::content, R"({"pid":1234.5,"uptime":990})", P::pidNotInteger, S::uptime, 10.0},
    {"PidOutOfRange", Under::content, R"({"pid":9223372036854775808,"uptime":990})", P::pidNotInteger,
     S::uptime, 10.0},
    {"OtherProcessGivesBothIdentifiers", Under::content, R"({"pid":1235,"uptime":990})", P::otherProcess,
     S::uptime, 10.0, 1235},
};

INSTANTIATE_TEST_SUITE_P(Reason, HeartbeatReasonTest, ::testing::ValuesIn(heartbeatReasonRows),
                         [](const ::testing::TestParamInfo<HeartbeatReasonRow>& info) {
                             return info.param.name;
                         });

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
        static_cast<void>(flagOn(directory));
        static_cast<void>(heartbeatAge(directory, platform::Date{T}, instancePID));
    }
    EXPECT_EQ(openDescriptors(), before);
}

// ---- The bounded read underneath ----

// The content of a bounded read, or nothing when it gave a reason instead.
std::optional<std::string> boundedContent(const fs::path& file, std::size_t limit) {
    platform::FileRead read = platform::readFileBoundedWithReason(file, limit);
    if (read.error) {
        return std::nullopt;
    }
    return std::move(read.content);
}

TEST_F(RuntimeFilesTest, BoundedReadTellsAFileOfExactlyTheLimitFromALongerOne) {
    const fs::path file = runtime.path() / "file";
    for (const std::string& content : {""s, "a"s, "abc"s, "abcd"s, std::string(5000, 'x')}) {
        testsupport::writeWhole(file, content);
        EXPECT_EQ(boundedContent(file, content.size()), content) << content.size() << " bytes";
        if (!content.empty()) {
            EXPECT_EQ(boundedContent(file, content.size() - 1), std::nullopt) << content.size() << " bytes";
        }
        EXPECT_EQ(boundedContent(file, content.size() + 100), content) << content.size() << " bytes";
    }
}

TEST_F(RuntimeFilesTest, BoundedReadDoesNotTrustAReportedSizeOfZero) {
    // Files under /proc report a size of 0 and have content: the read grows past the size it was told
    // and still stops at the limit.
    const std::optional<std::string> status = boundedContent("/proc/self/status", 1u << 20);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("Name:"), std::string::npos);
    EXPECT_GT(status->size(), 64u);
    EXPECT_EQ(boundedContent("/proc/self/status", 16), std::nullopt);
}

} // namespace
