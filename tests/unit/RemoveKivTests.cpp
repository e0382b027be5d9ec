// Remove Kiv's run on the fake platform: what it starts, and when it shows its alert.

#include "remover/RemoveKiv.hpp"

#include "platform/Application.hpp"
#include "platform/fake/FakePlatform.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fake = platform::fake;

// Runs removeKivMain against the fake platform and checks what the fake recorded. Each test first
// chooses whether the task launch succeeds, then calls removeKivMain once and reads back the
// tasks, alerts and counters. That record is shared by the whole process, so it is reset on both
// sides of each test, and the bundle path is set after the reset.
class RemoveKivTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake::reset();
        // Spaces and a non-ASCII letter: the path is handed on as it is, never quoted or re-encoded.
        fake::setMainBundleURL("/Users/u/Downloads/Für Kiv/Remove Kiv.app");
    }
    void TearDown() override { fake::reset(); }
};

TEST_F(RemoveKivTest, StartsTheEmbeddedCopyWithUninstallAndWaitsWithoutShowingAnything) {
    fake::setTaskRunResult(true);

    EXPECT_EQ(removeKivMain(), 0);

    // ASSERT rather than EXPECT: front() on an empty list would be undefined, so the test has to
    // stop here.
    ASSERT_EQ(fake::tasks().size(), 1u) << "one launch, no retry";
    const fake::TaskRecord& task = fake::tasks().front();
    EXPECT_EQ(task.executableURL.string(),
              "/Users/u/Downloads/Für Kiv/Remove Kiv.app/Contents/Resources/Kiv.app/Contents/MacOS/Kiv");
    EXPECT_EQ(task.arguments, std::vector<std::string>{"--uninstall"});
    EXPECT_TRUE(task.waited);

    EXPECT_TRUE(fake::alerts().empty());
    const platform::Application& application = platform::Application::shared();
    EXPECT_EQ(application.activationPolicy(), platform::ActivationPolicy::regular)
        << "the success path leaves the application object alone";
    EXPECT_FALSE(application.activated());
    EXPECT_EQ(fake::runCount(), 0) << "the launcher never runs the event loop";
}

TEST_F(RemoveKivTest, FailedStartShowsOneAlertInFrontAsAnAccessory) {
    fake::setTaskRunResult(false);

    // A failed launch still returns 0, so the alert is the only sign of failure checked here, not
    // the exit status.
    EXPECT_EQ(removeKivMain(), 0);

    ASSERT_EQ(fake::tasks().size(), 1u) << "one launch, no retry";
    EXPECT_FALSE(fake::tasks().front().waited) << "nothing to wait for";
    EXPECT_EQ(fake::tasks().front().arguments, std::vector<std::string>{"--uninstall"});

    ASSERT_EQ(fake::alerts().size(), 1u);
    const fake::AlertRecord& alert = fake::alerts().front();
    // The apostrophe is U+2019; a plain ASCII one would not compare equal.
    EXPECT_EQ(alert.messageText, "Couldn\u2019t open Remove Kiv");
    EXPECT_EQ(alert.informativeText, "Download a fresh copy from kiv.io/remove and try again.");
    EXPECT_TRUE(alert.activatedBeforeShowing);
    EXPECT_EQ(alert.policyWhenShown, platform::ActivationPolicy::accessory);
    EXPECT_EQ(fake::runCount(), 0) << "only the alert's own modal loop runs";
    EXPECT_EQ(fake::terminateCount(), 0);
}

} // namespace
