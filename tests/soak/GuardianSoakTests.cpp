// The guardian over long runs on the fake platform: a day of ticks with launches, kills and wakes mixed
// in, and a thousand launches in a row. The timer that applicationDidFinishLaunching schedules drives
// every tick (fireTimers), as the run loop would; the runtime files are real files in a scratch HOME.
//
// Memory is the heap in use, as the allocator counts it: ASan's own count in the sanitizer build (where
// freed blocks sit in quarantine and RSS says little), glibc's mallinfo2 otherwise. LeakSanitizer checks
// for leaks when the program exits.

#include "guardian/Guardian.hpp"

#include "contract/MainApplication.hpp"
#include "guardian/SupervisionTimings.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/fake/FakePlatform.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <random>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (GCC ships the function but not its header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

namespace fake = platform::fake;
namespace fs = std::filesystem;

const fs::path kivBundle = "/Applications/Kiv.app";

// Bytes of heap in use right now.
std::size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

std::size_t entriesIn(const fs::path& directory) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), {}));
}

class GuardianSoakTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        runtime = scratch.path() / "Library/Application Support/Kiv/Runtime";
        fs::create_directories(runtime);
        fake::setHomeDirectory(scratch.path());
        std::ofstream(runtime / "recovery-enabled") << "yes";
        guardian = std::make_shared<Guardian>();
    }
    void TearDown() override {
        guardian.reset();
        fake::reset();
    }

    void writeHeartbeat(std::int32_t pid) {
        const nlohmann::json record = {{"pid", pid}, {"uptime", platform::ProcessInfo::systemUptime()}};
        std::ofstream(runtime / "heartbeat.json", std::ios::trunc) << record.dump();
    }

    void runKiv(std::int32_t pid) {
        fake::setRunningApplications({{std::string(contract::bundleIdentifier), kivBundle, pid}});
    }

    testsupport::ScratchDirectory scratch{"kiv-soak"};
    fs::path runtime;
    std::shared_ptr<Guardian> guardian;
};

// Kiv never stays up (every start ends before the next tick): launch after launch, alternately
// succeeding and failing. Each completion runs on a thread of its own that the fake joins, and queues one
// block: after a thousand, nothing of them may be left.
TEST_F(GuardianSoakTest, ThousandLaunchesInARowLeaveNoDescriptorThreadOrBlock) {
    guardian->applicationDidFinishLaunching();
    ASSERT_EQ(fake::launchRequests().size(), 1u);
    fake::completeLaunch(0, 1000);
    fake::drainMainQueue();
    const std::size_t descriptors = entriesIn("/proc/self/fd");
    const std::size_t threads = entriesIn("/proc/self/task");

    for (std::size_t launch = 1; launch < 1000; ++launch) {
        fake::advance(supervision::tickInterval);
        ASSERT_EQ(fake::fireTimers(), 1u);
        fake::advance(supervision::tickInterval);
        ASSERT_EQ(fake::fireTimers(), 1u);
        ASSERT_EQ(fake::launchRequests().size(), launch + 1) << "6 s after the previous request";
        fake::completeLaunch(launch,
                             launch % 2 == 0 ? std::optional<std::int32_t>(1000 + launch) : std::nullopt);
        ASSERT_EQ(fake::drainMainQueue(), 1u);
        ASSERT_FALSE(guardian->state.launching);
    }
    EXPECT_TRUE(std::all_of(fake::launchRequests().begin(), fake::launchRequests().end(),
                            [](const fake::LaunchRequest& request) { return request.completed; }));
    EXPECT_EQ(fake::pendingMainQueueBlocks(), 0u);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    EXPECT_EQ(fake::terminateCount(), 0);
}

// 28,800 ticks, a day at 3 s, with a seeded mix of events: Kiv hangs (the guardian kills it after its
// grace), is killed from outside, launches fail or complete a tick late, and the machine sleeps (a 20 s
// gap: a wake). The heap in use, sampled every 1,440 ticks, must not grow across the second half beyond
// what the fake's own records of launches and kills take (a few hundred entries; 64 KiB is the bound).
TEST_F(GuardianSoakTest, DayOfTicksWithLaunchesKillsAndWakesKeepsTheHeapFlat) {
    constexpr int ticks = 28'800;
    constexpr int sampleEvery = 1'440;
    constexpr std::size_t slack = 64 * 1024;

    std::mt19937 random(20240601);
    auto chance = [&](int oneIn) { return std::uniform_int_distribution<int>(1, oneIn)(random) == 1; };

    std::int32_t kiv = 0; // the running instance, 0 when none
    bool hung = false;
    std::int32_t nextPid = 2000;
    std::size_t completed = 0; // launch requests answered so far
    std::size_t killsSeen = 0;
    int wakes = 0, outsideKills = 0, hangs = 0, failedLaunches = 0;
    std::vector<std::size_t> samples;

    guardian->applicationDidFinishLaunching();
    for (int tick = 1; tick <= ticks; ++tick) {
        // Kiv's side, between two ticks.
        if (kiv != 0 && !hung && chance(300)) {
            hung = true;
            ++hangs;
        } else if (kiv != 0 && chance(400)) {
            kiv = 0;
            fake::setRunningApplications({});
            ++outsideKills;
        }
        if (kiv != 0 && !hung) {
            writeHeartbeat(kiv);
        }
        // The workspace answers pending requests, sometimes a tick late, sometimes with an error.
        while (completed < fake::launchRequests().size() && !chance(4)) {
            if (chance(10)) {
                fake::completeLaunch(completed, std::nullopt);
                ++failedLaunches;
            } else {
                kiv = nextPid++;
                hung = false;
                runKiv(kiv);
                fake::completeLaunch(completed, kiv);
            }
            ++completed;
        }
        fake::drainMainQueue();

        const bool sleeps = chance(500);
        wakes += sleeps ? 1 : 0;
        fake::advance(sleeps ? 20.0 : supervision::tickInterval);
        ASSERT_EQ(fake::fireTimers(), 1u) << "tick " << tick;

        if (fake::forceTerminated().size() > killsSeen) {
            killsSeen = fake::forceTerminated().size();
            ASSERT_EQ(fake::forceTerminated().back(), kiv) << "tick " << tick << " killed another process";
            ASSERT_TRUE(hung) << "tick " << tick << " killed a healthy Kiv";
            kiv = 0;
            fake::setRunningApplications({});
        }
        if (tick % sampleEvery == 0) {
            samples.push_back(heapInUse());
        }
    }

    std::printf("heap in use every %d ticks (bytes):", sampleEvery);
    for (std::size_t sample : samples) {
        std::printf(" %zu", sample);
    }
    std::printf(
        "\nlaunch requests %zu (failed %d), kills by the guardian %zu, hangs %d, kills from outside %d, "
        "wakes %d\n",
        fake::launchRequests().size(), failedLaunches, killsSeen, hangs, outsideKills, wakes);

    EXPECT_EQ(fake::terminateCount(), 0);
    // The mix really happened.
    EXPECT_GE(fake::launchRequests().size(), 100u);
    EXPECT_GE(failedLaunches, 10);
    EXPECT_GE(killsSeen, 30u);
    EXPECT_GE(outsideKills, 30);
    EXPECT_GE(wakes, 30);
    // Flat across the second half.
    const std::size_t half = samples[samples.size() / 2 - 1];
    const std::size_t highest = *std::max_element(samples.begin() + samples.size() / 2, samples.end());
    EXPECT_LE(highest, half + slack) << "the heap grew by " << highest - half
                                     << " bytes over the second half";
}

} // namespace
