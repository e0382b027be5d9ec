// The guardian process entry on the fake platform.

#include "guardian/Entry.hpp"

#include "platform/Application.hpp"
#include "platform/fake/FakePlatform.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fake = platform::fake;

// Runs guardianMain on the fake platform, whose run loop returns at once, and then reads from the
// fake's counters what the guardian did. A test first prepares the scratch home, the flag and any
// rival instance, since the first tick happens within guardianMain. Later ticks and claim checks
// happen only when a test fires the timers by hand.
class EntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        home = scratch.path();
        fake::setHomeDirectory(home);
    }
    void TearDown() override { fake::reset(); }
    testsupport::ScratchDirectory scratch{"kiv-entry-test"};
    std::filesystem::path home;
};

TEST_F(EntryTest, RunsAsAnAccessoryWithTheGuardianAsDelegateAndExitsZero) {
    // Without the flag in this directory the first tick would end the guardian, and the look-up
    // and terminate counts below would differ.
    const auto runtime = home / "Library/Application Support/Kiv/Runtime";
    std::filesystem::create_directories(runtime);
    std::ofstream(runtime / "recovery-enabled") << "yes";

    EXPECT_EQ(guardianMain(), 0);

    EXPECT_EQ(fake::runCount(), 1);
    EXPECT_EQ(fake::policyWhenLaunched(), platform::ActivationPolicy::accessory)
        << "the policy is in force before the launch callback";
    EXPECT_NE(platform::Application::shared().delegate(), nullptr);
    EXPECT_EQ(fake::scheduledTimers().size(), 2u) << "the tick and the claim's check";
    EXPECT_EQ(fake::runningApplicationsLookups(), 1) << "the first tick ran in the launch callback";
    EXPECT_EQ(fake::terminateCount(), 0);
}

// A guardian whose claim another guardian of the bundle took since it started (a split environment
// healing) ends at the next check; one that keeps its claim goes on.
TEST_F(EntryTest, AGuardianThatFindsItselfSecondEndsAtTheNextCheck) {
    const auto runtime = home / "Library/Application Support/Kiv/Runtime";
    std::filesystem::create_directories(runtime);
    std::ofstream(runtime / "recovery-enabled") << "yes";
    // An ASSERT, because the timers fired below exist only after a normal start.
    ASSERT_EQ(guardianMain(), 0);

    (void)fake::fireTimers();
    // The start itself makes no check, so the first firing brings the count to 1.
    EXPECT_EQ(fake::instanceClaimChecks(), 1);
    EXPECT_EQ(fake::terminateCount(), 0);

    // Changed only after the start: the guardian got its claim and then loses it.
    fake::setClaimTakenByAnotherInstance(true);
    (void)fake::fireTimers();
    EXPECT_EQ(fake::instanceClaimChecks(), 2);
    EXPECT_EQ(fake::terminateCount(), 1);
    (void)fake::fireTimers();
    EXPECT_EQ(fake::instanceClaimChecks(), 2) << "the check goes on after the guardian ended";
}

TEST_F(EntryTest, ASecondGuardianOfTheSameBundleExitsZeroBeforeDoingAnything) {
    const auto runtime = home / "Library/Application Support/Kiv/Runtime";
    std::filesystem::create_directories(runtime);
    std::ofstream(runtime / "recovery-enabled") << "yes";
    // Set before the start, so the claim itself is refused, and the flag that reads "yes" makes no
    // difference.
    fake::setAnotherInstanceRuns(true);

    EXPECT_EQ(guardianMain(), 0);

    EXPECT_EQ(fake::instanceClaims(), 1);
    EXPECT_EQ(fake::runCount(), 0);
    EXPECT_EQ(platform::Application::shared().delegate(), nullptr);
    EXPECT_TRUE(fake::scheduledTimers().empty());
    EXPECT_EQ(fake::runningApplicationsLookups(), 0);
    EXPECT_TRUE(fake::launchRequests().empty());
}

// No flag file is written: a missing one counts as off, and the tick ends before it looks for Kiv.
TEST_F(EntryTest, FirstTickWithSupervisionOffTerminates) {
    EXPECT_EQ(guardianMain(), 0);
    EXPECT_EQ(fake::terminateCount(), 1);
    EXPECT_EQ(fake::runningApplicationsLookups(), 0);
}

} // namespace
