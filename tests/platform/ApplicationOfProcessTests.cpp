// RunningApplication::bundleURLOfProcess on the real /proc: one process looked at by its identifier,
// with the checks a listing makes of it.

#include "platform/RunningApplication.hpp"
#include "tests/platform/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <unistd.h>

namespace {

using platform::RunningApplication;
using namespace platformtest;

// The first lookup must succeed before the refusals mean anything: it shows that this process and
// identifier do match, so each later nullopt comes from the one thing changed, be it the
// identifier, the process or its state.
TEST(ApplicationOfProcess, AnswersOnlyForALiveApplicationOfTheUserWhoseBundleNamesTheIdentifier) {
    TemporaryDirectory directory;
    const std::string identifier = uniqueIdentifier("looked-up");
    ScratchBundle bundle = makeBundle(directory.path(), "LookedUp", identifier);
    ScratchBundle anonymous = makeBundle(directory.path(), "Anonymous", "");
    ChildProcess inBundle(bundle.executable);
    ChildProcess withoutIdentifier(anonymous.executable);
    ChildProcess outsideAnyBundle(helperProgram());

    // Symbolic links in the expected path are resolved, so a temporary directory reached through
    // one still compares equal.
    EXPECT_EQ(RunningApplication::bundleURLOfProcess(inBundle.pid(), identifier),
              std::filesystem::weakly_canonical(bundle.location));
    EXPECT_EQ(RunningApplication::bundleURLOfProcess(inBundle.pid(), identifier + ".other"), std::nullopt);
    EXPECT_EQ(RunningApplication::bundleURLOfProcess(inBundle.pid(), ""), std::nullopt);
    EXPECT_EQ(RunningApplication::bundleURLOfProcess(withoutIdentifier.pid(), identifier), std::nullopt);
    EXPECT_EQ(RunningApplication::bundleURLOfProcess(outsideAnyBundle.pid(), identifier), std::nullopt);
    // The test's own process is alive and belongs to the user, but was not started from the
    // scratch bundle.
    EXPECT_EQ(RunningApplication::bundleURLOfProcess(::getpid(), identifier), std::nullopt);
    EXPECT_EQ(RunningApplication::bundleURLOfProcess(0, identifier), std::nullopt);
    EXPECT_EQ(RunningApplication::bundleURLOfProcess(-1, identifier), std::nullopt);

    // Ended: a zombie first, then reaped.
    ASSERT_EQ(::kill(inBundle.pid(), SIGKILL), 0);
    // kill() can return before the process has died. Once 'Z' shows, the state lasts until this
    // parent reaps it, so the next lookup meets an entry still in /proc.
    ASSERT_TRUE(waitUntil([&] { return processState(inBundle.pid()) == 'Z'; })) << "no zombie";
    EXPECT_EQ(RunningApplication::bundleURLOfProcess(inBundle.pid(), identifier), std::nullopt);
    // Copied before reap(), so the last lookup doesn't depend on what pid() returns afterwards.
    const pid_t ended = inBundle.pid();
    ASSERT_TRUE(inBundle.reap().has_value());
    EXPECT_EQ(RunningApplication::bundleURLOfProcess(ended, identifier), std::nullopt);
}

} // namespace
