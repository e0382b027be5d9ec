// The main application's sole-instance claim and its activation requests, with forked children as the
// other starts. The test process first gets fresh tmpfs mounts on /run/user and /dev/shm of its own
// (tests/support/PrivateSharedMemory.hpp), so that its claims touch nothing of the machine's.

#include "runtime/RuntimeWriter.hpp"

#include "platform/linux/SoleInstanceClaim.hpp"
#include "tests/support/FileContents.hpp"
#include "tests/support/PrivateSharedMemory.hpp"

#include "tests/support/EnvironmentVariable.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::posix::FileDescriptor;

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
        privateMounts = testsupport::enterPrivateSharedMemory();
        ASSERT_TRUE(privateMounts || ::geteuid() != 0) << "root gets a mount namespace of its own";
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

    bool privateMounts = false; // /dev/shm and /run/user of the test's own
    testsupport::ScratchDirectory scratch{"kiv-sole-runtime"};
    testsupport::EnvironmentVariable runtimeDirectory{"XDG_RUNTIME_DIR", scratch.path().c_str()};
    // A home without Kiv's folder: no claim lies there.
    testsupport::EnvironmentVariable home{"HOME", scratch.path().c_str()};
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

// Another start that runs `setUp` in a child (forked before this process claims anything), says it is
// ready, waits until let go, then ends with the status `afterwards` returns.
class Elsewhere {
  public:
    Elsewhere(const std::function<bool()>& setUp, const std::function<int()>& afterwards) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            (void)::close(ready[0]);
            (void)::close(release[1]);
            const char answer = setUp() ? '1' : '0';
            char byte = 0;
            if (::write(ready[1], &answer, 1) != 1 || ::read(release[0], &byte, 1) != 0) {
                ::_exit(100);
            }
            ::_exit(afterwards());
        }
        (void)::close(ready[1]);
        (void)::close(release[0]);
        release_ = release[1];
        char answer = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == '1';
        (void)::close(ready[0]);
    }
    ~Elsewhere() { (void)letGo(); }
    Elsewhere(const Elsewhere&) = delete;
    Elsewhere& operator=(const Elsewhere&) = delete;

    bool ready() const { return ready_; }
    // The child's exit status once let go; nothing when it did not exit.
    std::optional<int> letGo() {
        if (release_ >= 0) {
            (void)::close(release_);
            release_ = -1;
        }
        int status = 0;
        const bool ended = pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status);
        pid_ = -1;
        return ended ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ready_ = false;
};

bool becomeNobody() {
    const passwd* nobody = ::getpwnam("nobody");
    return nobody != nullptr && ::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 &&
           ::setuid(nobody->pw_uid) == 0;
}

// A holder that never asked for the descriptor still gets the request: it listens from the claim on.
TEST_F(SoleInstanceTest, AHolderThatNeverAskedForTheDescriptorIsStillReached) {
    ASSERT_EQ(kiv::runtime::claimSoleInstance(bundle), kiv::runtime::InstanceClaim::sole);
    EXPECT_EQ(inChild([] {}, [&] { return kiv::runtime::requestActivation(bundle) ? 0 : 1; }),
              std::optional<int>(0));
    EXPECT_EQ(kiv::runtime::takeActivationRequests(), 1);
}

// A refused start stays refused: asked again once the holder has gone, it still answers anotherRuns,
// and takes no claim that would refuse the next start.
TEST_F(SoleInstanceTest, ARefusedStartStaysRefusedAfterTheHolderEnds) {
    Elsewhere holder(
        [&] { return kiv::runtime::claimSoleInstance(bundle) == kiv::runtime::InstanceClaim::sole; },
        [] { return 0; });
    ASSERT_TRUE(holder.ready());
    EXPECT_EQ(kiv::runtime::claimSoleInstance(bundle), kiv::runtime::InstanceClaim::anotherRuns);
    ASSERT_EQ(holder.letGo(), std::optional<int>(0));
    EXPECT_EQ(kiv::runtime::claimSoleInstance(bundle), kiv::runtime::InstanceClaim::anotherRuns);
    // And it took nothing: the lock a next start would take is free (the holder's file stays, as a
    // killed holder's does).
    const std::filesystem::path lock =
        scratch.path() / platform::linux_detail::SoleInstanceClaim::lockName("io.kiv.application", bundle);
    FileDescriptor file(::open(lock.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(file) << lock;
    EXPECT_EQ(::flock(file.get(), LOCK_EX | LOCK_NB), 0) << "the refused start holds the claim";
}

// Requests wait for a holder that is busy: once its queue is full, one more adds nothing, and the
// start that sent it has still told the holder.
TEST_F(SoleInstanceTest, ARequestToAHolderWithAFullQueueStillCountsAsTold) {
    ASSERT_EQ(kiv::runtime::claimSoleInstance(bundle), kiv::runtime::InstanceClaim::sole);
    const int queue = std::stoi(testsupport::readWhole("/proc/sys/net/unix/max_dgram_qlen"));
    EXPECT_EQ(inChild([] {},
                      [&] {
                          for (int request = 0; request < queue + 16; ++request) {
                              if (!kiv::runtime::requestActivation(bundle)) {
                                  return 1;
                              }
                          }
                          return 0;
                      }),
              std::optional<int>(0));
    EXPECT_GT(kiv::runtime::takeActivationRequests(), 0);
}

// The holder's socket lies beside its first lock; a start that has a directory of its own that comes
// first (its runtime directory) still reaches it through the one they share.
TEST_F(SoleInstanceTest, AHolderReachableOnlyThroughALaterDirectoryIsReached) {
    if (!privateMounts) {
        GTEST_SKIP() << "arranging /run/user and /dev/shm needs mounts of the test's own, which this "
                        "machine does not allow an ordinary user";
    }
    // Two directories on one file system: the one that sorts first is the requester's own.
    ASSERT_EQ(::mkdir("/run/user/a", 0700), 0);
    ASSERT_EQ(::mkdir("/run/user/b", 0700), 0);
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::stat("/run/user/a", &a), 0);
    ASSERT_EQ(::stat("/run/user/b", &b), 0);
    const std::string own = a.st_ino < b.st_ino ? "/run/user/a" : "/run/user/b";
    const std::string shared = a.st_ino < b.st_ino ? "/run/user/b" : "/run/user/a";
    const std::string user = std::to_string(::getuid());
    ASSERT_EQ(::rename(shared.c_str(), ("/run/user/" + user).c_str()), 0);
    // A file where the per-user directory would be: used by neither.
    testsupport::writeWhole("/dev/shm/io.kiv-" + user, "");
    testsupport::EnvironmentVariable noRuntime{"XDG_RUNTIME_DIR", nullptr};

    ASSERT_EQ(kiv::runtime::claimSoleInstance(bundle), kiv::runtime::InstanceClaim::sole);
    EXPECT_EQ(inChild([] {},
                      [&] {
                          return ::setenv("XDG_RUNTIME_DIR", own.c_str(), 1) == 0 &&
                                         kiv::runtime::requestActivation(bundle)
                                     ? 0
                                     : 1;
                      }),
              std::optional<int>(0));
    EXPECT_EQ(requestsWithin(5000), 1);
}

// Only the user's own requests count: root can reach another user's socket, but its datagram is not a
// request of that user's.
TEST_F(SoleInstanceTest, ADatagramFromAnotherUserIsNoRequest) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "reaching another user's socket needs root";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Elsewhere holder(
        [&] {
            return becomeNobody() &&
                   kiv::runtime::claimSoleInstance(bundle) == kiv::runtime::InstanceClaim::sole;
        },
        [] { return kiv::runtime::takeActivationRequests(); });
    ASSERT_TRUE(holder.ready());
    const std::string socketPath =
        "/dev/shm/io.kiv-" + std::to_string(nobody->pw_uid) + "/" +
        platform::linux_detail::SoleInstanceClaim::lockName("io.kiv.application", bundle) + ".activation";
    FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(
        ::sendto(socket.get(), "activate", 8, 0, reinterpret_cast<const sockaddr*>(&address), sizeof address),
        8)
        << std::strerror(errno);
    // The user's own request, for comparison, counts.
    EXPECT_EQ(
        inChild([] {}, [&] { return becomeNobody() && kiv::runtime::requestActivation(bundle) ? 0 : 1; }),
        std::optional<int>(0));
    EXPECT_EQ(holder.letGo(), std::optional<int>(1));
}

// The hand-over heals: its socket, or the directory it lies in, removed under the holder (a cleaner,
// logind's RemoveIPC) is there again after the holder's next look, on the same descriptor.
struct RemovedCase {
    const char* name;
    bool wholeDirectory;
};
void PrintTo(const RemovedCase& removed, std::ostream* out) {
    *out << removed.name;
}
class SoleInstanceHealingTest : public SoleInstanceTest, public ::testing::WithParamInterface<RemovedCase> {};

TEST_P(SoleInstanceHealingTest, ARemovedActivationSocketIsBoundAgain) {
    if (GetParam().wholeDirectory && !privateMounts) {
        GTEST_SKIP() << "removing the per-user directory needs a /dev/shm of the test's own, which this "
                        "machine does not allow an ordinary user";
    }
    // No runtime directory: the per-user directory and the home are what the claim has.
    testsupport::EnvironmentVariable noRuntime{"XDG_RUNTIME_DIR", nullptr};
    ASSERT_EQ(kiv::runtime::claimSoleInstance(bundle), kiv::runtime::InstanceClaim::sole);
    const int descriptor = kiv::runtime::activationRequestDescriptor();
    ASSERT_GE(descriptor, 0);
    const std::filesystem::path directory = "/dev/shm/io.kiv-" + std::to_string(::getuid());
    const std::string name =
        platform::linux_detail::SoleInstanceClaim::lockName("io.kiv.application", bundle) + ".activation";
    ASSERT_TRUE(std::filesystem::exists(directory / name));
    if (GetParam().wholeDirectory) {
        std::filesystem::remove_all(directory);
    } else {
        ASSERT_TRUE(std::filesystem::remove(directory / name));
    }
    EXPECT_EQ(inChild([] {}, [&] { return kiv::runtime::requestActivation(bundle) ? 1 : 0; }),
              std::optional<int>(0))
        << "reached before the look";

    EXPECT_TRUE(kiv::runtime::soleInstanceStillClaimed());
    EXPECT_EQ(kiv::runtime::activationRequestDescriptor(), descriptor);
    EXPECT_EQ(inChild([] {}, [&] { return kiv::runtime::requestActivation(bundle) ? 0 : 1; }),
              std::optional<int>(0));
    EXPECT_EQ(requestsWithin(5000), 1);
}

INSTANTIATE_TEST_SUITE_P(Removed, SoleInstanceHealingTest,
                         ::testing::Values(RemovedCase{"theSocket", false},
                                           RemovedCase{"itsDirectory", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
