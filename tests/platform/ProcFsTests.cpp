// The /proc reads: status fields found by name, and a real process's state, user and executable.

#include "platform/linux/ProcFs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::linux_detail::statusField;

// One row of the table. An expected nullopt means that the field is absent, which differs from a
// field that is present with an empty value.
struct FieldCase {
    const char* name;
    std::string_view status;
    std::string_view field;
    std::optional<std::string_view> expected;
};

class StatusFieldTest : public testing::TestWithParam<FieldCase> {};

TEST_P(StatusFieldTest, FindsTheFieldByItsNameAtTheStartOfALine) {
    EXPECT_EQ(statusField(GetParam().status, GetParam().field), GetParam().expected);
}

// The four Uid numbers differ, so a result cut to one column or taken from the Gid line fails the
// comparison.
constexpr std::string_view sample = "Name:\tcat\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t7\n"
                                    "Uid:\t1000\t1001\t1002\t1003\nGid:\t100\t100\t100\t100\n";

// The lambda at the end turns each row's name into the test's suffix, so names must be unique and
// made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Fields, StatusFieldTest,
    testing::Values(FieldCase{"state", sample, "State", "S (sleeping)"},
                    FieldCase{"uidIsTheWholeLine", sample, "Uid", "1000\t1001\t1002\t1003"},
                    FieldCase{"firstLine", sample, "Name", "cat"},
                    FieldCase{"absent", sample, "VmRSS", std::nullopt},
                    // "Uid" must not match a field that merely starts with it, nor text inside a value.
                    FieldCase{"prefixOfAnotherName", "Uidx:\t5\nName:\tUid: 9\n", "Uid", std::nullopt},
                    FieldCase{"lastLineWithoutNewline", "Name:\tx\nState:\tZ (zombie)", "State",
                              "Z (zombie)"},
                    FieldCase{"emptyValue", "Name:\t\nState:\n", "State", ""}),
    [](const testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

TEST(ProcessStatusTest, ReadsTheStateAndRealUserOfALiveProcessAndSeesAZombie) {
    std::optional<platform::linux_detail::ProcessStatus> self =
        platform::linux_detail::processStatus(getpid());
    ASSERT_TRUE(self.has_value());
    // Compared with getuid, not geteuid: the two differ in a set-user-ID process.
    EXPECT_EQ(self->realUser, getuid());
    EXPECT_FALSE(self->hasEnded());

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // _exit skips the exit handlers and stream buffers inherited from the test process, which
        // would otherwise run or be written twice.
        _exit(0);
    }
    // Not reaped yet: a zombie once it has exited. waitid with WNOWAIT waits for that and leaves it.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    std::optional<platform::linux_detail::ProcessStatus> zombie =
        platform::linux_detail::processStatus(child);
    ASSERT_TRUE(zombie.has_value());
    EXPECT_EQ(zombie->state, 'Z');
    EXPECT_TRUE(zombie->hasEnded());
    // A zombie has already given up its memory and with it the executable, though its status can
    // still be read.
    EXPECT_FALSE(platform::linux_detail::executableOfProcess(child).has_value());
    // Collected only now, because the checks above need the zombie's /proc entry to exist.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);

    EXPECT_FALSE(platform::linux_detail::processStatus(child).has_value()); // reaped: gone
}

// The name (what an exec sets from the file name), read from the status as any user can, and a
// process's first argument from its command line.
TEST(ProcessStatusTest, ReadsTheCommandNameAndTheFirstArgument) {
    std::optional<platform::linux_detail::ProcessStatus> self =
        platform::linux_detail::processStatus(getpid());
    ASSERT_TRUE(self.has_value());
    std::ifstream comm("/proc/self/comm");
    std::string expected;
    std::getline(comm, expected);
    EXPECT_EQ(self->name, expected);
    std::ifstream command("/proc/self/cmdline");
    std::string first;
    std::getline(command, first, '\0');
    EXPECT_EQ(platform::linux_detail::argumentZeroOfProcess(getpid()), first);
}

// A process forked after one reading of the pid clock has an identifier after it, up to a later one.
TEST(PidClockTest, AProcessForkedBetweenTwoReadingsHasAnIdentifierBetweenThem) {
    const std::optional<platform::linux_detail::PidClock> before = platform::linux_detail::pidClock();
    ASSERT_TRUE(before.has_value());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const std::optional<platform::linux_detail::PidClock> after = platform::linux_detail::pidClock();
    ASSERT_TRUE(after.has_value());
    EXPECT_GT(after->forks, before->forks);
    if (after->lastPid < before->lastPid) {
        GTEST_SKIP() << "the identifiers wrapped around in between";
    }
    EXPECT_GT(child, before->lastPid);
    EXPECT_LE(child, after->lastPid);
}

TEST(ProcessIdentifiersTest, ListsTheCallerInAscendingOrder) {
    std::vector<pid_t> pids = platform::linux_detail::processIdentifiers();
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    // The binary search relies on the order checked just before, so an unsorted list can make this
    // line fail as well, even with the caller in it.
    EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), getpid()));
}

} // namespace
