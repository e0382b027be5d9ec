// The main application's sole-instance claim and its activation requests, with forked children as the
// other starts. As root, the test process first moves into a mount namespace of its own with fresh
// tmpfs mounts on /run/user and /dev/shm, so that its claims touch nothing of the machine's.

#include "runtime/RuntimeWriter.hpp"

#include "tests/support/EnvironmentVariable.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The exit status of `body` run in a child forked before `first` runs here (so that the child holds
// no claim of ours: a claim lasts for the life of the process that took it, and a fork would copy it),
// and that waits until `first` is done; nothing when the child did not exit.
std::optional<int> inChild(const std::function<void()>& first, const std::function<int()>& body) {
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        (void)::close(go[1]);
        char byte = 0;
        ::_exit(::read(go[0], &byte, 1) == 0 ? body() : 3);
    }
    (void)::close(go[0]);
    first();
    (void)::close(go[1]); // end of file: the child goes on
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

class SoleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() == 0) {
            ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
            ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
            ASSERT_EQ(::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755"), 0);
            ASSERT_EQ(::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777"), 0);
        }
        ASSERT_EQ(::chmod(scratch.path().c_str(), 0700), 0);
    }

    // A readable activation descriptor within `limit`, then the requests taken from it.
    static int requestsWithin(int milliseconds) {
        pollfd activation{kiv::runtime::activationRequestDescriptor(), POLLIN, 0};
        if (activation.fd < 0 || ::poll(&activation, 1, milliseconds) <= 0) {
            return 0;
        }
        return kiv::runtime::takeActivationRequests();
    }

    testsupport::ScratchDirectory scratch{"kiv-sole-runtime"};
    testsupport::EnvironmentVariable runtimeDirectory{"XDG_RUNTIME_DIR", scratch.path().c_str()};
    const std::filesystem::path bundle = scratch.path() / "Applications" / "Kiv.app";
};

TEST_F(SoleInstanceTest, ASecondStartIsRefusedAndItsActivationRequestReachesTheHolder) {
    EXPECT_EQ(inChild(
                  [&] {
                      ASSERT_EQ(kiv::runtime::claimSoleInstance(bundle), kiv::runtime::InstanceClaim::sole);
                      EXPECT_EQ(kiv::runtime::claimSoleInstance(bundle), kiv::runtime::InstanceClaim::sole)
                          << "asked again";
                      EXPECT_EQ(requestsWithin(0), 0);
                  },
                  [&] {
                      return kiv::runtime::claimSoleInstance(bundle) ==
                                         kiv::runtime::InstanceClaim::anotherRuns &&
                                     kiv::runtime::requestActivation(bundle)
                                 ? 0
                                 : 1;
                  }),
              std::optional<int>(0));
    EXPECT_EQ(requestsWithin(5000), 1);
    EXPECT_TRUE(kiv::runtime::soleInstanceStillClaimed());

    // Another bundle's holder is not this one: no request reaches it.
    EXPECT_EQ(inChild([] {},
                      [&] {
                          return kiv::runtime::requestActivation(scratch.path() / "Elsewhere" / "Kiv.app")
                                     ? 1
                                     : 0;
                      }),
              std::optional<int>(0));
    EXPECT_EQ(requestsWithin(200), 0);
}

TEST_F(SoleInstanceTest, AnotherUserHasAClaimOfItsOwnAndCanNotSendARequest) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t user = nobody->pw_uid;
    const gid_t group = nobody->pw_gid;
    EXPECT_EQ(
        inChild(
            [&] { ASSERT_EQ(kiv::runtime::claimSoleInstance(bundle), kiv::runtime::InstanceClaim::sole); },
            [&] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) {
                    return 2;
                }
                // Asked before it holds a claim of its own, whose socket the request would reach.
                const bool told = kiv::runtime::requestActivation(bundle);
                return !told && kiv::runtime::claimSoleInstance(bundle) == kiv::runtime::InstanceClaim::sole
                           ? 0
                           : 1;
            }),
        std::optional<int>(0));
    EXPECT_EQ(requestsWithin(500), 0);
}

} // namespace
