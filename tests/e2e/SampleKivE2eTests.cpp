// The sample Kiv's side of the contract, installed and run for real: what a plain start, --uninstall
// and its signals do to the runtime directory and to the guardian.

#include "tests/e2e/GuardianE2eSupport.hpp"

#include "platform/linux/SoleInstanceClaim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

using SampleKivE2eTest = GuardianE2e;

// A plain start switches supervision on and starts the guardian carried in its own bundle, detached;
// the guardian then counts that very Kiv as its instance. A second plain start finds the guardian
// running and starts no other.
TEST_F(SampleKivE2eTest, PlainStartSwitchesSupervisionOnAndStartsOneGuardianFromItsBundle) {
    const pid_t kiv = startKiv({});
    ASSERT_NE(kiv, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(kiv));
    EXPECT_EQ(readText(runtimeDirectory / "recovery-enabled"), "yes");
    struct stat status {};
    ASSERT_EQ(::stat(runtimeDirectory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    std::vector<pid_t> guardians;
    ASSERT_TRUE(eventually([&] {
        guardians = processesRunning(guardianExecutable);
        return !guardians.empty();
    })) << "no guardian from "
        << guardianExecutable;
    ASSERT_EQ(guardians.size(), 1u);
    EXPECT_NE(statusNumber(guardians[0], "PPid"), std::optional<long>(kiv)) << "the guardian is Kiv's child";
    EXPECT_EQ(commandLineOf(guardians[0]).size(), 1u) << "the guardian was given arguments";

    // A second plain start from the same bundle hands over to the running Kiv and exits 0: no second
    // heartbeat writer and no second guardian. (The running Kiv starts its guardian again on the
    // request; that one finds the first running and ends at once.)
    const pid_t second = startKiv({});
    ASSERT_NE(second, 0);
    EXPECT_THAT(awaitExit(second, 10s), ExitedWith(0));
    EXPECT_TRUE(eventually([&] { return processesRunning(guardianExecutable) == guardians; }, 5s))
        << processesRunning(guardianExecutable).size() << " guardians";
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{kiv});
}

// Opened twice under its guardian, Kiv stays the one that was opened first, healthy: the second open
// neither writes a heartbeat beside it nor gets it killed once its grace period is over. A background
// start beside it (the guardian's way) ends at once too.
TEST_F(SampleKivE2eTest, OpenedTwiceUnderItsGuardianTheFirstKivIsTheOneThatRuns80sLater) {
    const pid_t first = startKiv({});
    ASSERT_NE(first, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(first));
    ASSERT_NE(awaitTheOnlyProcessRunning(guardianExecutable), 0);

    const pid_t second = startKiv({});
    ASSERT_NE(second, 0);
    EXPECT_THAT(awaitExit(second, 10s), ExitedWith(0));
    const pid_t background = startKiv({"--background"});
    ASSERT_NE(background, 0);
    EXPECT_THAT(awaitExit(background, 10s), ExitedWith(0));

    std::this_thread::sleep_for(80s); // past the guardian's 60 s grace period and heartbeat limit
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{first});
    EXPECT_TRUE(awaitHeartbeatFrom(first, 5s));
    EXPECT_EQ(processesRunning(guardianExecutable).size(), 1u);
}

// The whole life of supervision from the user's side: a plain start turns it on, the guardian brings
// a quit Kiv back in the background, and --uninstall turns it off, whereupon the guardian ends.
TEST_F(SampleKivE2eTest, UninstallSwitchesSupervisionOffAndTheGuardianEnds) {
    const pid_t kiv = startKiv({});
    ASSERT_NE(kiv, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(kiv));
    const pid_t guardianPid = awaitTheOnlyProcessRunning(guardianExecutable);
    ASSERT_NE(guardianPid, 0);

    ASSERT_EQ(::kill(kiv, SIGTERM), 0);
    const std::optional<int> quit = awaitExit(kiv);
    ASSERT_TRUE(quit.has_value());
    EXPECT_THAT(quit, ExitedWith(0));
    const pid_t background = awaitHealthyKiv({kiv});
    ASSERT_NE(background, 0);
    EXPECT_EQ(commandLineOf(background).back(), "--background");

    const pid_t uninstall = startKiv({"--uninstall"});
    ASSERT_NE(uninstall, 0);
    const std::optional<int> removal = awaitExit(uninstall);
    ASSERT_TRUE(removal.has_value());
    EXPECT_THAT(removal, ExitedWith(0));
    EXPECT_FALSE(std::filesystem::exists(runtimeDirectory / "recovery-enabled"));

    // The guardian was started detached by Kiv; as subreaper the test has adopted it.
    const std::optional<int> ended = awaitExit(guardianPid);
    ASSERT_TRUE(ended.has_value()) << "the guardian kept running with supervision off";
    EXPECT_THAT(ended, ExitedWith(0));
}

TEST_F(SampleKivE2eTest, UninstallRemovesBothRuntimeFiles) {
    switchSupervisionOn();
    writeText(runtimeDirectory / "heartbeat.json", R"({"pid":1,"uptime":1.0,"time":1.0})");
    const pid_t uninstall = startKiv({"--uninstall"});
    ASSERT_NE(uninstall, 0);
    const std::optional<int> status = awaitExit(uninstall);
    ASSERT_TRUE(status.has_value());
    EXPECT_THAT(status, ExitedWith(0));
    EXPECT_TRUE(std::filesystem::is_empty(runtimeDirectory));
    EXPECT_TRUE(processesRunning(guardianExecutable).empty()) << "--uninstall started a guardian";
}

// SIGUSR1: alive but silent, as a stuck main thread would be; SIGINT still ends it cleanly.
TEST_F(SampleKivE2eTest, HangSignalStopsTheHeartbeatButNotTheProcess) {
    const pid_t kiv = startKiv({"--background"});
    ASSERT_NE(kiv, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(kiv));
    const std::optional<std::string> firstBeat = readText(runtimeDirectory / "heartbeat.json");
    ASSERT_TRUE(eventually([&] { return readText(runtimeDirectory / "heartbeat.json") != firstBeat; }))
        << "the heartbeat is never rewritten";
    EXPECT_FALSE(std::filesystem::exists(runtimeDirectory / "recovery-enabled")) << "--background switched "
                                                                                    "supervision on";

    ASSERT_EQ(::kill(kiv, SIGUSR1), 0);
    // A beat may have been on its way; from the one after it on, nothing changes.
    std::this_thread::sleep_for(500ms);
    const std::optional<std::string> lastBeat = readText(runtimeDirectory / "heartbeat.json");
    std::this_thread::sleep_for(5s); // more than two beats
    EXPECT_EQ(readText(runtimeDirectory / "heartbeat.json"), lastBeat);
    EXPECT_TRUE(isLive(kiv));

    ASSERT_EQ(::kill(kiv, SIGINT), 0);
    const std::optional<int> status = awaitExit(kiv);
    ASSERT_TRUE(status.has_value());
    EXPECT_THAT(status, ExitedWith(0));
}

// Reopening Kiv brings back a guardian that was killed: the running Kiv takes the second open's request
// as a plain open and starts its guardian again, within a tick, and stays the one Kiv; kiv-doctor then
// finds it healthy and supervised.
TEST_F(SampleKivE2eTest, ReopeningKivBringsBackAKilledGuardian) {
    const pid_t kiv = startKiv({});
    ASSERT_NE(kiv, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(kiv));
    const pid_t killed = awaitTheOnlyProcessRunning(guardianExecutable);
    ASSERT_NE(killed, 0);
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(awaitExit(killed).has_value());
    ASSERT_TRUE(processesRunning(guardianExecutable).empty());

    const pid_t second = startKiv({});
    ASSERT_NE(second, 0);
    EXPECT_THAT(awaitExit(second, 10s), ExitedWith(0));
    EXPECT_NE(awaitTheOnlyProcessRunning(guardianExecutable, timing(3.0)), 0) << "no guardian within a tick";
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{kiv});

    const std::filesystem::path doctor =
        std::filesystem::path(std::getenv("KIV_TEST_PREFIX")) / "bin/kiv-doctor";
    std::optional<int> status;
    EXPECT_TRUE(eventually(
        [&] {
            const pid_t run = spawn(doctor, {"--app", kivBundle.string()}, home, scratch / "doctor.stdout",
                                    scratch / "doctor.stderr");
            status = run == 0 ? std::nullopt : awaitExit(run);
            return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        },
        30s))
        << readText(scratch / "doctor.stdout").value_or("");
    EXPECT_EQ(processesRunning(guardianExecutable).size(), 1u);
}

// ---- Said on standard error, for people who run it by hand ----
//
// These Kivs write to files outside scratch/output, which must stay empty for every other process.

struct SaidRun {
    std::optional<int> status;
    std::string standardError;
};

class SampleKivMessagesE2eTest : public GuardianE2e {
  protected:
    enum class Afterwards { exits, keepsRunning };

    // Runs the scratch copy's Kiv with `arguments`. One that `exits` is waited for (a Kiv that has
    // written its last line may still be on its way out: the sanitizer's exit checks take a while on a
    // loaded machine); one that `keepsRunning` is stopped with SIGTERM once it has said something (or
    // after `patience`).
    SaidRun runKiv(const std::vector<std::string>& arguments,
                   Afterwards afterwards = Afterwards::keepsRunning,
                   std::chrono::milliseconds patience = 30s) {
        static int run = 0;
        std::filesystem::create_directories(scratch / "said");
        const std::string name = "said-" + std::to_string(++run);
        const std::filesystem::path errors = scratch / "said" / (name + ".stderr");
        const std::filesystem::path output = scratch / "said" / (name + ".stdout");
        SaidRun said;
        const pid_t kiv = spawn(kivExecutable, arguments, home, output, errors);
        if (kiv == 0) {
            return said;
        }
        said.status = awaitExit(kiv, afterwards == Afterwards::exits ? 30s : 0ms);
        if (!said.status && afterwards == Afterwards::keepsRunning) {
            eventually([&] { return !readText(errors).value_or("").empty(); }, patience);
            (void)::kill(kiv, SIGTERM);
            said.status = awaitExit(kiv);
        }
        said.standardError = readText(errors).value_or("<unreadable>");
        EXPECT_EQ(readText(output), "") << "Kiv printed on standard output";
        return said;
    }
};

TEST_F(SampleKivMessagesE2eTest, AnUnknownCommandLineGetsTheUsageAndStatus64) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"--bogus"}, {""}, {"--background", "--uninstall"}, {"--uninstall", "extra"}, {"-psn_0_1234"}}) {
        const SaidRun said = runKiv(arguments, Afterwards::exits);
        ASSERT_TRUE(said.status.has_value());
        EXPECT_THAT(said.status, ExitedWith(64));
        EXPECT_EQ(said.standardError, "usage: Kiv [--background | --uninstall]\n") << arguments.front();
    }
    EXPECT_FALSE(std::filesystem::exists(home / "Library")) << "a refused command line wrote files";
    EXPECT_FALSE(std::filesystem::exists(home / ".config"));
}

TEST_F(SampleKivMessagesE2eTest, AFailureToSwitchSupervisionOnIsSaidInOneLine) {
    // A file where the runtime directory's parent should be: the flag can't be written.
    std::filesystem::create_directories(home / "Library/Application Support");
    writeText(home / "Library/Application Support/Kiv", "in the way");
    const SaidRun said = runKiv({});
    EXPECT_EQ(said.standardError.rfind("Kiv: can't switch supervision on (", 0), 0u) << said.standardError;
    EXPECT_EQ(std::count(said.standardError.begin(), said.standardError.end(), '\n'), 1)
        << said.standardError;
    EXPECT_TRUE(processesRunning(guardianExecutable).empty()) << "a guardian was started without the flag";
    EXPECT_FALSE(std::filesystem::exists(loginEntry)) << "registered at login without the flag";
    std::filesystem::remove(home / "Library/Application Support/Kiv");
}

TEST_F(SampleKivMessagesE2eTest, AFailureToStartTheGuardianIsSaidInOneLine) {
    std::filesystem::remove(guardianExecutable);
    const SaidRun said = runKiv({});
    EXPECT_EQ(said.standardError.rfind("Kiv: can't start the guardian (", 0), 0u) << said.standardError;
    EXPECT_EQ(std::count(said.standardError.begin(), said.standardError.end(), '\n'), 1)
        << said.standardError;
    // What could be done was done: supervision is on and the entry is there for the next login.
    EXPECT_EQ(readText(runtimeDirectory / "recovery-enabled"), "yes");
    EXPECT_TRUE(std::filesystem::is_regular_file(loginEntry));
}

// A second open whose request reaches no one (the running Kiv's socket gone, and the Kiv stopped before
// it could bind it again) says so in one line and exits non-zero, rather than doing nothing silently.
TEST_F(SampleKivMessagesE2eTest, ASecondOpenThatReachesNoOneSaysSoAndFails) {
    const pid_t kiv = startKiv({});
    ASSERT_NE(kiv, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(kiv));
    ASSERT_EQ(::kill(kiv, SIGSTOP), 0);
    const std::string socketName =
        platform::linux_detail::SoleInstanceClaim::lockName("io.kiv.application", kivBundle) + ".activation";
    std::vector<std::filesystem::path> directories{"/dev/shm/io.kiv-" + std::to_string(::getuid()),
                                                   "/run/user/" + std::to_string(::getuid()),
                                                   home / "Library/Application Support/Kiv/Claims"};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
        directories.emplace_back(runtime);
    }
    int removed = 0;
    for (const std::filesystem::path& directory : directories) {
        std::error_code ignored;
        removed += std::filesystem::remove(directory / socketName, ignored) ? 1 : 0;
    }
    ASSERT_EQ(removed, 1);

    const SaidRun said = runKiv({}, Afterwards::exits);
    (void)::kill(kiv, SIGCONT);
    ASSERT_TRUE(said.status.has_value());
    EXPECT_THAT(said.status, ExitedWith(1));
    EXPECT_EQ(said.standardError, "Kiv: another Kiv runs from " + kivBundle.string() +
                                      ", but the request to come forward reached no one\n");
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{kiv});
}

} // namespace
} // namespace e2e
