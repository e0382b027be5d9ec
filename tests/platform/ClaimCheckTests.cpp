// The claim's checks as its holder sees them: the test process holds a claim and looks at it again,
// while the tests play the other side (a lock taken by someone else for a moment, the per-user
// directory removed). The test first gets fresh tmpfs mounts on /run/user and /dev/shm of its own
// (tests/support/PrivateSharedMemory.hpp), so that it touches nothing of the machine's.

#include "platform/linux/SoleInstanceClaim.hpp"
#include "tests/platform/PlatformTestSupport.hpp"
#include "tests/support/EnvironmentVariable.hpp"
#include "tests/support/FileContents.hpp"
#include "tests/support/PrivateSharedMemory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace platformtest;
using platform::linux_detail::SoleInstanceClaim;
using platform::posix::FileDescriptor;

constexpr const char* prefix = "io.kiv.instance"; // the guardian's, which the helper's claim uses

class ClaimCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ownNamespace = testsupport::enterPrivateSharedMemory();
        ASSERT_TRUE(ownNamespace || ::geteuid() != 0) << "root gets a mount namespace of its own";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        bundle = makeBundle(directory.path(), "Claimed", uniqueIdentifier("checked"));
    }
    void TearDown() override {
        if (claim) {
            claim->removeFiles();
        }
    }

    TemporaryDirectory directory;
    std::filesystem::path runtime = directory.path() / "runtime";
    std::filesystem::path home = directory.path() / "home"; // without Kiv's folder
    testsupport::EnvironmentVariable runtimeVariable{"XDG_RUNTIME_DIR", runtime.c_str()};
    testsupport::EnvironmentVariable homeVariable{"HOME", home.c_str()};
    bool ownNamespace = false;
    ScratchBundle bundle;
    std::unique_ptr<SoleInstanceClaim> claim;
};

// Another claimant holds the lock in the runtime directory at some checks only (the holder's file was
// removed, and a claimant that is just being refused made and locked a new one): a single refused
// check, even one that comes again later, is no second instance. Two in a row are.
TEST_F(ClaimCheckTest, OnlyTwoRefusedChecksInARowEndTheHolder) {
    claim = SoleInstanceClaim::take(prefix, bundle.location);
    ASSERT_NE(claim, nullptr);
    const std::filesystem::path lock = runtime / SoleInstanceClaim::lockName(prefix, bundle.location);
    // Removes the holder's file and locks a new one under its name, as another claimant would.
    auto takenElsewhere = [&] {
        EXPECT_EQ(::unlink(lock.c_str()), 0);
        FileDescriptor other(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_TRUE(other && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0);
        return other;
    };
    for (int round = 0; round < 3; ++round) {
        {
            FileDescriptor other = takenElsewhere();
            EXPECT_TRUE(claim->check()) << "round " << round << ": one refused check";
        } // let go
        EXPECT_TRUE(claim->check()) << "round " << round << ": taken again";
    }
    EXPECT_TRUE(claim->check()) << "unchanged";
    FileDescriptor other = takenElsewhere();
    EXPECT_TRUE(claim->check());
    EXPECT_FALSE(claim->check()) << "two refused checks in a row";
}

// A claimant clearing stale names locks another bundle's file for a moment to see whether anyone holds
// it, with the directory locked exclusively meanwhile. A claim taken in that moment is still the first
// instance's; a lock held on is another's.
TEST_F(ClaimCheckTest, ASweepersProbeIsNoSecondInstanceALockHeldOnIs) {
    const std::filesystem::path lock = runtime / SoleInstanceClaim::lockName(prefix, bundle.location);
    FileDescriptor sweptDirectory(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FileDescriptor probe(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(sweptDirectory && ::flock(sweptDirectory.get(), LOCK_EX | LOCK_NB) == 0);
    ASSERT_TRUE(probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) == 0);
    std::thread sweepEnds([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        (void)::flock(probe.get(), LOCK_UN);
        (void)::flock(sweptDirectory.get(), LOCK_UN);
    });
    claim = SoleInstanceClaim::take(prefix, bundle.location);
    sweepEnds.join();
    EXPECT_NE(claim, nullptr) << "refused by a sweeper's probe";

    ScratchBundle second = makeBundle(directory.path(), "Other", uniqueIdentifier("held"));
    const std::filesystem::path otherLock = runtime / SoleInstanceClaim::lockName(prefix, second.location);
    FileDescriptor holder(::open(otherLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(holder && ::flock(holder.get(), LOCK_EX | LOCK_NB) == 0);
    EXPECT_EQ(SoleInstanceClaim::take(prefix, second.location), nullptr) << "a lock held on";
}

// The per-user directory as the only one held (no runtime directory, no /run/user/<uid>, no Kiv folder
// in the home), removed under the holder (logind's RemoveIPC, a cleaner): the holder makes it and takes
// its lock again, so a claimant that can see nothing else of it (in a network namespace of its own,
// where the abstract name is not seen) is still refused.
TEST_F(ClaimCheckTest, ARemovedPerUserDirectoryIsMadeAndTakenAgain) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a claimant in a network namespace of its own, as the same user, needs root";
    }
    testsupport::EnvironmentVariable noRuntime{"XDG_RUNTIME_DIR", nullptr};
    claim = SoleInstanceClaim::take(prefix, bundle.location);
    ASSERT_NE(claim, nullptr);
    const std::filesystem::path shared = "/dev/shm/io.kiv-" + std::to_string(::getuid());
    ASSERT_EQ(std::filesystem::remove_all(shared), 1u + 1u);
    EXPECT_TRUE(claim->check());
    EXPECT_TRUE(std::filesystem::exists(shared / SoleInstanceClaim::lockName(prefix, bundle.location)));

    const std::filesystem::path answer = directory.path() / "answer";
    ChildProcess second("/usr/bin/unshare", {"--net", bundle.executable.string(), "--claim"}, answer);
    std::string text;
    ASSERT_TRUE(waitUntil(
        [&] {
            text = testsupport::readWhole(answer);
            return text.find('\n') != std::string::npos;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(text, "refused\n");
}

} // namespace
