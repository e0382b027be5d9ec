// The installed guardian supervising the sample Kiv, real processes end to end. Each test works on its
// own copy of Kiv.app and its own HOME (see GuardianE2eSupport.hpp). The thresholds are the guardian's
// own (3 s ticks, 5 s launch cooldown, 60 s grace and heartbeat limit), so the hang test takes over a
// minute; every wait is a poll with a generous deadline.

#include "tests/e2e/GuardianE2eSupport.hpp"

#include "guardian/SupervisionTimings.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace e2e {
namespace {

using namespace std::chrono_literals;

using GuardianE2eTest = GuardianE2e;

TEST_F(GuardianE2eTest, FirstTickLaunchesKivInTheBackgroundDetachedFromTheGuardian) {
    switchSupervisionOn();
    startGuardian();
    ASSERT_NE(guardian, 0);
    const pid_t kiv = awaitHealthyKiv();
    ASSERT_NE(kiv, 0);

    const std::vector<std::string> commandLine = commandLineOf(kiv);
    ASSERT_FALSE(commandLine.empty());
    EXPECT_EQ(std::vector<std::string>(commandLine.begin() + 1, commandLine.end()),
              std::vector<std::string>{"--background"});
    EXPECT_NE(statusNumber(kiv, "PPid"), std::optional<long>(guardian)) << "Kiv is the guardian's child";
    EXPECT_NE(sessionOf(kiv), sessionOf(guardian)) << "Kiv shares the guardian's session";
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{kiv});
    EXPECT_TRUE(isLive(guardian));
}

TEST_F(GuardianE2eTest, KivKilledFromOutsideComesBackWithANewPid) {
    switchSupervisionOn();
    startGuardian();
    const pid_t first = awaitHealthyKiv();
    ASSERT_NE(first, 0);

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(awaitExit(first).has_value()) << "Kiv " << first << " outlived SIGKILL";

    const pid_t second = awaitHealthyKiv({first});
    ASSERT_NE(second, 0);
    EXPECT_EQ(commandLineOf(second).back(), "--background");
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{second});
}

// The hung instance keeps running but stops beating: the guardian waits out the grace period that began
// when it first saw the instance and the heartbeat's 60 s limit, kills it without asking (SIGKILL: the
// sample Kiv would have ended cleanly on SIGTERM), and a later tick launches a replacement.
TEST_F(GuardianE2eTest, HungKivIsForceKilledOnceItsGraceHasPassedAndThenReplaced) {
    switchSupervisionOn();
    startGuardian();
    const pid_t hung = awaitHealthyKiv();
    ASSERT_NE(hung, 0);

    ASSERT_EQ(::kill(hung, SIGUSR1), 0);
    // Half the heartbeat limit later it is still tolerated: a stale heartbeat alone is no reason to kill.
    std::this_thread::sleep_for(timing(supervision::heartbeatLimit / 2));
    EXPECT_TRUE(isLive(hung)) << "the hung Kiv was killed long before its heartbeat was 60 s old";
    const std::optional<int> status = awaitExit(hung, 180s);
    ASSERT_TRUE(status.has_value()) << "the guardian left the hung Kiv " << hung << " running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;

    const pid_t replacement = awaitHealthyKiv({hung});
    ASSERT_NE(replacement, 0);
    EXPECT_EQ(commandLineOf(replacement).back(), "--background");
    EXPECT_TRUE(isLive(guardian));
}

// Same bundle identifier, another location: not the guardian's Kiv. The other copy runs and beats with
// its own pid before the guardian starts, and is left alone.
TEST_F(GuardianE2eTest, KivRunningFromAnotherLocationDoesNotCount) {
    const std::filesystem::path otherBundle = copyKiv("Elsewhere");
    const pid_t other = startKiv({"--background"}, otherBundle);
    ASSERT_NE(other, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(other));

    switchSupervisionOn();
    startGuardian();
    const pid_t kiv = awaitNewKiv({});
    ASSERT_NE(kiv, 0) << "the guardian took the copy in " << otherBundle << " for its own Kiv";
    EXPECT_EQ(commandLineOf(kiv).back(), "--background");
    EXPECT_TRUE(isLive(other));
    EXPECT_EQ(processesRunning(otherBundle / "Contents/MacOS/Kiv"), std::vector<pid_t>{other});
}

TEST_F(GuardianE2eTest, RecoveryFlagGoingOffEndsTheGuardianWithStatusZeroAndLeavesKivRunning) {
    switchSupervisionOn();
    startGuardian();
    const pid_t kiv = awaitHealthyKiv();
    ASSERT_NE(kiv, 0);

    std::filesystem::remove(runtimeDirectory / "recovery-enabled");
    const std::optional<int> status = awaitExit(guardian);
    ASSERT_TRUE(status.has_value()) << "the guardian kept running with supervision off";
    EXPECT_THAT(status, ExitedWith(0));
    EXPECT_TRUE(isLive(kiv));
}

// Each launch passes through the workspace (a helper thread, pipes, a pidfd per known process); none of
// it may stay behind in the guardian. After every relaunch the counts come back to what they were after
// the first launch. Pidfds are counted apart: the listing keeps one for each live Kiv it knows of, and
// Kivs of other tests running in parallel (other locations, the same identifier) come and go.
TEST_F(GuardianE2eTest, DescriptorsAndThreadsDoNotGrowAcrossLaunches) {
    switchSupervisionOn();
    startGuardian();
    const pid_t first = awaitHealthyKiv();
    ASSERT_NE(first, 0);
    // Let the first launch's completion settle: one more tick after the heartbeat.
    std::this_thread::sleep_for(timing(supervision::tickInterval + 0.5));
    const int baselineDescriptors = otherDescriptorCount(guardian);
    const int baselineThreads = threadCount(guardian);
    ASSERT_GT(baselineDescriptors, 0);
    ASSERT_GT(baselineThreads, 0);

    std::set<pid_t> seen{first};
    pid_t current = first;
    for (int relaunch = 1; relaunch <= 4; ++relaunch) {
        ASSERT_EQ(::kill(current, SIGKILL), 0);
        ASSERT_TRUE(awaitExit(current).has_value());
        const pid_t next = awaitHealthyKiv(seen);
        ASSERT_NE(next, 0);
        seen.insert(next);
        current = next;

        int descriptors = -1;
        int threads = -1;
        int pidfds = -1;
        int kivs = -1;
        const bool settled = eventually([&] {
            descriptors = otherDescriptorCount(guardian);
            threads = threadCount(guardian);
            pidfds = pidfdCount(guardian);
            kivs = liveKivProcessCount();
            return descriptors <= baselineDescriptors && threads <= baselineThreads && pidfds <= kivs;
        });
        EXPECT_TRUE(settled) << "after relaunch " << relaunch << ": " << descriptors
                             << " descriptors besides pidfds (first launch " << baselineDescriptors << "), "
                             << threads << " threads (first launch " << baselineThreads << "), " << pidfds
                             << " pidfds for " << kivs << " live Kivs";
    }
}

// Started twice (by hand and by the session's autostart, say), the second guardian from the same bundle
// leaves at once: two would launch two Kivs writing one heartbeat file.
TEST_F(GuardianE2eTest, ASecondGuardianFromTheSameBundleEndsAtOnceWithStatusZero) {
    switchSupervisionOn();
    startGuardian();
    const pid_t kiv = awaitHealthyKiv();
    ASSERT_NE(kiv, 0);

    const pid_t second = spawn(guardianExecutable, {}, home, scratch / "output" / "second.stdout",
                               scratch / "output" / "second.stderr");
    ASSERT_NE(second, 0);
    const std::optional<int> status = awaitExit(second, 10s);
    ASSERT_TRUE(status.has_value()) << "the second guardian kept running";
    EXPECT_THAT(status, ExitedWith(0));
    EXPECT_TRUE(isLive(guardian));
    EXPECT_EQ(readText(scratch / "output" / "second.stdout"), std::optional<std::string>(""));
    EXPECT_EQ(readText(scratch / "output" / "second.stderr"), std::optional<std::string>(""));

    // The first still supervises: a killed Kiv comes back, once.
    ASSERT_EQ(::kill(kiv, SIGKILL), 0);
    ASSERT_TRUE(awaitExit(kiv).has_value());
    const pid_t next = awaitHealthyKiv({kiv});
    ASSERT_NE(next, 0);
    std::this_thread::sleep_for(
        timing(supervision::launchCooldown +
               2.0)); // past the cooldown, so that a second launcher would have launched
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{next});
}

// Packagers ship Contents/MacOS/Kiv as a symbolic link to a file elsewhere; /proc then names the
// target. The Kiv that the guardian started from the bundle is still its instance: one launch, no loop.
TEST_F(GuardianE2eTest, AKivWhoseExecutableIsASymbolicLinkIsLaunchedOnceAndKept) {
    const std::filesystem::path target = scratch / "opt" / "kiv-binary";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::rename(kivExecutable, target);
    std::filesystem::create_symlink(target, kivExecutable);

    switchSupervisionOn();
    startGuardian();
    ASSERT_TRUE(eventually([&] { return !processesRunning(target).empty(); }))
        << "the guardian never launched Kiv";
    const std::vector<pid_t> first = processesRunning(target);
    // Seven ticks, past the 5 s cooldown more than once: a guardian that does not recognise its Kiv
    // launches another at every cooldown.
    std::this_thread::sleep_for(20s);
    EXPECT_EQ(processesRunning(target), first);
    EXPECT_TRUE(isLive(guardian));
}

} // namespace
} // namespace e2e
