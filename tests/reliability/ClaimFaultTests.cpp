// Faults against the one-instance claim of a real Kiv and its guardian, in a session with no runtime
// directory (ssh without a session manager, cron, su -, a container): no XDG_RUNTIME_DIR and no
// /run/user/<uid>. Each case first gives its own process fresh tmpfs mounts on /dev/shm and /run/user
// (tests/support/PrivateSharedMemory.hpp), so that what it squats or removes there is nobody else's;
// the Kiv it opens, the guardian that Kiv starts and the Kivs that guardian launches share them.
//
//   fault                                              what must hold
//   another user made /dev/shm/io.kiv-<uid> and bound  the user's Kiv runs, beats and is supervised (a
//   the abstract names of both claims                  killed Kiv is launched again), and stays one
//   /dev/shm/io.kiv-<uid> removed under a running Kiv  a second open reaches it again within a few
//   (logind's RemoveIPC at a last logout, a cleaner)   ticks: it brings back the guardian

#include "tests/e2e/GuardianE2eSupport.hpp"

#include "guardian/SupervisionTimings.hpp"
#include "platform/linux/SoleInstanceClaim.hpp"
#include "tests/support/PrivateSharedMemory.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::linux_detail::SoleInstanceClaim;

class ClaimFaultTest : public GuardianE2e {
  protected:
    void SetUp() override {
        // First, while the test process has no thread: what it starts from here on shares its mounts.
        privateMounts = testsupport::enterPrivateSharedMemory();
        GuardianE2e::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        if (!privateMounts) {
            GTEST_SKIP() << "no /dev/shm of the test's own: this machine does not allow an ordinary user "
                            "mount and user namespaces";
        }
        // The guardian at scaled timings, as in GuardianFaultTests.cpp.
        fs::remove(guardianExecutable);
        fs::copy_file(KIV_SCALED_GUARDIAN, guardianExecutable);
        fs::permissions(guardianExecutable, fs::perms(0755));
    }

    // A plain open of the scratch copy's Kiv without XDG_RUNTIME_DIR, as the user `asUser` (setpriv's
    // arguments; none: the test's user).
    // Its output goes to scratch/output (which must stay empty), or to scratch/said when `mayTalk`.
    pid_t openKiv(const std::vector<std::string>& asUser = {}, bool mayTalk = false) {
        std::vector<std::string> command = asUser;
        command.insert(command.end(), {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR", kivExecutable.string()});
        static int started = 0;
        const std::string name = "opened-kiv-" + std::to_string(++started);
        const fs::path outputs = scratch / (mayTalk ? "said" : "output");
        fs::create_directories(outputs);
        return spawn(command.front(), std::vector<std::string>(command.begin() + 1, command.end()), home,
                     outputs / (name + ".stdout"), outputs / (name + ".stderr"));
    }

    bool privateMounts = false;
};

TEST_F(ClaimFaultTest, AnotherUserSquattingTheSharedDirectoryAndTheNamesKeepsNoKivFromRunning) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a victim and a squatter of two other users need root to start them";
    }
    // getpwnam's entry is overwritten by the next call: the numbers are kept.
    const passwd* entry = ::getpwnam("nobody");
    ASSERT_NE(entry, nullptr);
    const uid_t victimUser = entry->pw_uid;
    const gid_t victimGroup = entry->pw_gid;
    entry = ::getpwnam("daemon");
    ASSERT_NE(entry, nullptr) << "no user daemon to squat";
    const uid_t squatterUser = entry->pw_uid;
    const gid_t squatterGroup = entry->pw_gid;
    const std::string victim = std::to_string(victimUser);
    // The victim's home and what it must reach: the scratch copy, the output files.
    ASSERT_EQ(::chmod(scratch.c_str(), 0755), 0);
    ASSERT_EQ(::chown(home.c_str(), victimUser, victimGroup), 0);

    // The squatter binds the abstract names of both claims before the victim's first start.
    std::vector<pid_t> binders;
    for (const auto& [prefix, bundle] :
         {std::pair<std::string, fs::path>{"io.kiv.application", kivBundle},
          std::pair<std::string, fs::path>{"io.kiv.instance",
                                           kivBundle / "Contents/Library/LoginItems/Kiv Guardian.app"}}) {
        const std::string lock = SoleInstanceClaim::lockName(prefix, bundle);
        const std::string name = prefix + "/" + victim + "/" + lock.substr(lock.size() - 16);
        const fs::path answer = scratch / ("bound-" + prefix);
        binders.push_back(spawn("/usr/bin/setpriv",
                                {"--reuid=daemon", "--regid=daemon", "--clear-groups",
                                 KIV_PLATFORM_TEST_HELPER, "--bind-abstract", name},
                                home, answer, scratch / ("bound-" + prefix + ".stderr")));
        ASSERT_TRUE(eventually([&] { return readText(answer).value_or("") == "bound\n"; }, 10s)) << name;
    }

    // The squatter's /dev/shm/io.kiv-<victim>: a directory of its own.
    const fs::path squatted = "/dev/shm/io.kiv-" + victim;
    ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
    ASSERT_EQ(::chown(squatted.c_str(), squatterUser, squatterGroup), 0);
    const pid_t kiv = openKiv({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
    ASSERT_NE(kiv, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(kiv)) << "the squatted Kiv does not beat";
    ASSERT_NE(awaitTheOnlyProcessRunning(guardianExecutable), 0) << "no guardian";

    // Supervised: a killed Kiv is launched again, and it is the one Kiv.
    ASSERT_EQ(::kill(kiv, SIGKILL), 0);
    ASSERT_TRUE(awaitExit(kiv).has_value());
    const pid_t relaunched = awaitHealthyKiv({kiv});
    ASSERT_NE(relaunched, 0);
    EXPECT_EQ(commandLineOf(relaunched).back(), "--background");
    EXPECT_EQ(statusNumber(relaunched, "Uid"), std::optional<long>(victimUser));
    std::this_thread::sleep_for(timing(3 * supervision::tickInterval));
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{relaunched});
    EXPECT_EQ(processesRunning(guardianExecutable).size(), 1u);
    for (pid_t binder : binders) {
        (void)::kill(binder, SIGKILL);
        (void)awaitExit(binder);
    }
}

TEST_F(ClaimFaultTest, ARemovedSharedDirectoryLeavesAHandOverThatASecondOpenReachesAgain) {
    const pid_t kiv = openKiv();
    ASSERT_NE(kiv, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(kiv));
    const pid_t firstGuardian = awaitTheOnlyProcessRunning(guardianExecutable);
    ASSERT_NE(firstGuardian, 0);
    // Without a guardian, an open that reaches Kiv shows: Kiv starts the guardian again.
    ASSERT_EQ(::kill(firstGuardian, SIGKILL), 0);
    ASSERT_TRUE(awaitExit(firstGuardian).has_value());

    const fs::path shared =
        "/proc/" + std::to_string(kiv) + "/root/dev/shm/io.kiv-" + std::to_string(::getuid());
    ASSERT_TRUE(fs::is_directory(shared));
    fs::remove_all(shared);

    // Within a few ticks (four at the real timings; Kiv looks at its claim at every beat, which the
    // scale does not touch), an open reaches it.
    EXPECT_TRUE(eventually(
        [&] {
            const pid_t second = openKiv({}, true); // says so while it reaches no one
            const std::optional<int> status = second == 0 ? std::nullopt : awaitExit(second);
            return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
                   !processesRunning(guardianExecutable).empty();
        },
        timing(4 * 3.0)));
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{kiv});
    EXPECT_NE(awaitTheOnlyProcessRunning(guardianExecutable), 0);
}

} // namespace
} // namespace e2e
