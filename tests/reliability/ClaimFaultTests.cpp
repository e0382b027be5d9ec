// Faults against the one-instance claim of a real Kiv and its guardian, in a session with no runtime
// directory (ssh without a session manager, cron, su -, a container): no XDG_RUNTIME_DIR and no
// /run/user/<uid>. Each case runs Kiv in a mount namespace of its own, with fresh tmpfs mounts on
// /dev/shm and /run/user, so that what it squats or removes there is nobody else's; the guardian that
// Kiv starts, and the Kivs that guardian launches, live in the same namespace.
//
//   fault                                              what must hold
//   another user made /dev/shm/io.kiv-<uid> and bound  the user's Kiv runs, beats and is supervised (a
//   the abstract names of both claims                  killed Kiv is launched again), and stays one
//   /dev/shm/io.kiv-<uid> removed under a running Kiv  a second open reaches it again within a few
//   (logind's RemoveIPC at a last logout, a cleaner)   ticks: it brings back the guardian

#include "tests/e2e/GuardianE2eSupport.hpp"

#include "guardian/SupervisionTimings.hpp"
#include "platform/linux/SoleInstanceClaim.hpp"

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
        GuardianE2e::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The guardian at scaled timings, as in GuardianFaultTests.cpp.
        fs::remove(guardianExecutable);
        fs::copy_file(KIV_SCALED_GUARDIAN, guardianExecutable);
        fs::permissions(guardianExecutable, fs::perms(0755));
        if (::geteuid() == 0) {
            enter = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
        } else {
            // An ordinary user gets mounts of its own in a user namespace that maps it to itself.
            const pid_t probe =
                spawn("/usr/bin/unshare", {"--user", "--map-current-user", "--mount", "/bin/true"}, home,
                      scratch / "probe.out", scratch / "probe.err");
            const std::optional<int> status = probe == 0 ? std::nullopt : awaitExit(probe);
            if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
                GTEST_SKIP() << "no mount namespace of the test's own: user namespaces are not allowed here";
            }
            enter = {"/usr/bin/unshare", "--user",        "--map-current-user",
                     "--mount",          "--propagation", "private"};
        }
    }

    // Starts the scratch copy's Kiv (plain) in a namespace of its own with fresh /dev/shm and /run/user,
    // after `setUp` (shell commands, run there as the test's user), as the user `asUser` (setpriv
    // arguments; none: the test's user), without XDG_RUNTIME_DIR. Kiv keeps the pid returned.
    pid_t startKivInSession(const std::string& setUp, const std::vector<std::string>& asUser = {}) {
        std::string command = "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && "
                              "mount -t tmpfs -o mode=0755 tmpfs /run/user && " +
                              setUp + " exec ";
        for (const std::string& argument : asUser) {
            command += argument + " ";
        }
        command += "/usr/bin/env -u XDG_RUNTIME_DIR \"$0\"";
        std::vector<std::string> arguments(enter.begin() + 1, enter.end());
        for (const std::string& argument :
             {std::string("/bin/sh"), std::string("-c"), command, kivExecutable.string()}) {
            arguments.push_back(argument);
        }
        static int started = 0;
        const std::string name = "session-kiv-" + std::to_string(++started);
        return spawn(enter.front(), arguments, home, scratch / "output" / (name + ".stdout"),
                     scratch / "output" / (name + ".stderr"));
    }

    // A plain open of the scratch copy's Kiv in the namespace of `kiv`; its exit status.
    std::optional<int> openAgainBeside(pid_t kiv) {
        std::vector<std::string> arguments{"--target", std::to_string(kiv), "--mount"};
        if (::geteuid() != 0) {
            arguments.insert(arguments.end(), {"--user", "--preserve-credentials"});
        }
        for (const std::string& argument : {std::string("/usr/bin/env"), std::string("-u"),
                                            std::string("XDG_RUNTIME_DIR"), kivExecutable.string()}) {
            arguments.push_back(argument);
        }
        const pid_t open =
            spawn("/usr/bin/nsenter", arguments, home, scratch / "reopen.stdout", scratch / "reopen.stderr");
        return open == 0 ? std::nullopt : awaitExit(open);
    }

    std::vector<std::string> enter; // the command that makes the namespace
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
    ASSERT_NE(::getpwnam("daemon"), nullptr) << "no user daemon to squat";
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

    // The squatter's /dev/shm/io.kiv-<victim> in the victim's namespace: a directory of its own.
    const pid_t kiv = startKivInSession(
        "mkdir -m 0700 /dev/shm/io.kiv-" + victim + " && chown daemon /dev/shm/io.kiv-" + victim + " &&",
        {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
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
    const pid_t kiv = startKivInSession("");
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
            const std::optional<int> status = openAgainBeside(kiv);
            return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
                   !processesRunning(guardianExecutable).empty();
        },
        timing(4 * 3.0)))
        << readText(scratch / "reopen.stderr").value_or("");
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{kiv});
    EXPECT_NE(awaitTheOnlyProcessRunning(guardianExecutable), 0);
}

} // namespace
} // namespace e2e
