// One guardian per bundle and user, whatever the environment of each start says: real guardians of one
// scratch Kiv.app, started into a mount namespace of the test's own, where /run/user and /dev/shm are
// fresh tmpfs mounts that the test changes as a session manager, a cleaner or an update would. Each
// case starts a first guardian, changes the world, starts a second one, and then waits for exactly one
// guardian (and one Kiv) to be left. Each case runs twice: as it comes, and isolated, with the per-user
// directory under /dev/shm taken first by another user and the second guardian in a network namespace
// of its own (a sandbox), so that neither that directory nor the abstract name brings the two together
// at the second start, and only the session's runtime directory and the first guardian's
// re-validation of its claim can.

#include "tests/e2e/GuardianE2eSupport.hpp"

#include "guardian/SupervisionTimings.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class GuardianClaimE2e;

struct ClaimCase {
    const char* name;
    // Shell commands run in the namespace before the first guardian starts.
    const char* before;
    // XDG_RUNTIME_DIR of the first and the second guardian; nullptr: unset. "scratch:" names a private
    // directory of that name under the test's scratch directory.
    const char* firstRuntime;
    const char* secondRuntime;
    // What happens between the two starts.
    std::function<void(GuardianClaimE2e&)> between;
};

struct ClaimRun {
    ClaimCase claimCase;
    bool isolated;
};

void PrintTo(const ClaimRun& run, std::ostream* out) {
    *out << run.claimCase.name << (run.isolated ? "/isolated" : "");
}

class GuardianClaimE2e : public GuardianE2e, public ::testing::WithParamInterface<ClaimRun> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "a mount namespace of the test's own needs root";
        }
        GuardianE2e::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        fs::create_directories(scratch / "namespace");
        const fs::path ready = scratch / "namespace" / "ready";
        const std::string script = "mount -t tmpfs -o mode=0755 tmpfs /run/user && "
                                   "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && : > '" +
                                   ready.string() + "' && exec sleep 900";
        namespaceHost_ =
            spawn("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", script}, home,
                  scratch / "namespace" / "stdout", scratch / "namespace" / "stderr");
        ASSERT_NE(namespaceHost_, 0);
        ASSERT_TRUE(eventually([&] { return fs::exists(ready); }, 10s)) << "the mount namespace was not made";
    }

    void TearDown() override {
        GuardianE2e::TearDown();
        if (namespaceHost_ != 0) {
            (void)::kill(namespaceHost_, SIGKILL);
            (void)awaitExit(namespaceHost_);
        }
    }

  public:
    // Runs `commands` with sh in the test's mount namespace; fails the test when they fail.
    void inNamespace(const std::string& commands) {
        const fs::path script = scratch / "namespace" / ("step-" + std::to_string(++steps_) + ".sh");
        {
            std::ofstream out(script);
            out << "set -e\n" << commands << "\n";
        }
        const std::string command = "/usr/bin/nsenter --target " + std::to_string(namespaceHost_) +
                                    " --mount /bin/sh '" + script.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << commands;
    }

    // A guardian from the scratch Kiv.app in the namespace, with XDG_RUNTIME_DIR as `runtime` says, in a
    // network namespace of its own when `ownNetwork`.
    pid_t startGuardianIn(const char* runtime, bool ownNetwork = false) {
        std::vector<std::string> arguments{"--target", std::to_string(namespaceHost_), "--mount"};
        if (ownNetwork) {
            arguments.insert(arguments.end(), {"/usr/bin/unshare", "--net"});
        }
        arguments.emplace_back("/usr/bin/env");
        if (runtime == nullptr) {
            arguments.emplace_back("-u");
            arguments.emplace_back("XDG_RUNTIME_DIR");
        } else {
            std::string directory = runtime;
            if (directory.starts_with("scratch:")) {
                directory = (scratch / directory.substr(8)).string();
                fs::create_directories(directory);
                fs::permissions(directory, fs::perms(0700));
            }
            arguments.push_back("XDG_RUNTIME_DIR=" + directory);
        }
        arguments.push_back(guardianExecutable.string());
        const std::string name = "guardian-" + std::to_string(++guardians_);
        return spawn("/usr/bin/nsenter", arguments, home, scratch / "output" / (name + ".stdout"),
                     scratch / "output" / (name + ".stderr"));
    }

    // The bundle replaced by an update: the old one removed, a fresh copy moved into its place.
    void replaceBundle() {
        const fs::path update = copyKiv("update");
        fs::remove_all(kivBundle);
        fs::rename(update, kivBundle);
    }

  private:
    pid_t namespaceHost_ = 0;
    int steps_ = 0;
    int guardians_ = 0;
};

TEST_P(GuardianClaimE2e, TwoStartsInDifferentEnvironmentsLeaveOneGuardianAndOneKiv) {
    const ClaimCase& claimCase = GetParam().claimCase;
    switchSupervisionOn();
    if (GetParam().isolated) {
        inNamespace("mkdir -m 0700 /dev/shm/io.kiv-$(id -u) && chown nobody /dev/shm/io.kiv-$(id -u)");
    }
    inNamespace(claimCase.before);
    const pid_t first = startGuardianIn(claimCase.firstRuntime);
    ASSERT_NE(first, 0);
    ASSERT_NE(awaitNewKiv(), 0) << "the first guardian launched no Kiv";
    claimCase.between(*this);
    if (HasFatalFailure()) {
        return;
    }
    const pid_t second = startGuardianIn(claimCase.secondRuntime, GetParam().isolated);
    ASSERT_NE(second, 0);
    ASSERT_TRUE(
        eventually([&] { return !isLive(second) || executableOf(second) == guardianExecutable; }, 10s))
        << "the second guardian never started";

    // Within a few ticks the one that finds itself second has ended, with status 0.
    std::vector<pid_t> guardians;
    EXPECT_TRUE(eventually(
        [&] {
            guardians = processesRunning(guardianExecutable);
            return guardians.size() == 1;
        },
        timing(8 * supervision::tickInterval)))
        << guardians.size() << " guardians run";
    const pid_t ended = guardians == std::vector<pid_t>{first} ? second : first;
    EXPECT_THAT(awaitExit(ended, 5s), ExitedWith(0));
    // Past a launch cooldown and more: a second launcher would have launched by now.
    std::this_thread::sleep_for(timing(supervision::launchCooldown + 2 * supervision::tickInterval));
    EXPECT_EQ(processesRunning(guardianExecutable).size(), 1u);
    EXPECT_EQ(kivInstances().size(), 1u);
}

const ClaimCase claimCases[] = {
    {"noRuntimeDirectoryThenTheSession", "", nullptr, "/run/user/0",
     [](GuardianClaimE2e& test) { test.inNamespace("mkdir -m 0700 /run/user/0"); }},
    {"twoPrivateRuntimeDirectories", "", "scratch:sandbox", "scratch:su", [](GuardianClaimE2e&) {}},
    {"lockFileRemovedWhileHeld", "mkdir -m 0700 /run/user/0", "/run/user/0", "/run/user/0",
     [](GuardianClaimE2e& test) {
         std::this_thread::sleep_for(1s);
         test.inNamespace("rm -f /run/user/0/io.kiv.*");
     }},
    {"runtimeTmpfsReplaced", "mkdir -m 0700 /run/user/0", "/run/user/0", "/run/user/0",
     [](GuardianClaimE2e& test) { test.inNamespace("mount -t tmpfs -o mode=0700 tmpfs /run/user/0"); }},
    {"runtimeTmpfsOutOfInodesAtFirstStart",
     "mkdir -m 0700 /run/user/0 && mount -t tmpfs -o mode=0700,nr_inodes=1 tmpfs /run/user/0", "/run/user/0",
     "/run/user/0",
     [](GuardianClaimE2e& test) { test.inNamespace("mount -o remount,nr_inodes=1000 /run/user/0"); }},
    {"bundleReplacedByAnUpdate", "mkdir -m 0700 /run/user/0", "/run/user/0", "/run/user/0",
     [](GuardianClaimE2e& test) { test.replaceBundle(); }},
};

// Two private runtime directories, isolated, have nothing in common at all (no /run/user/<uid>, no
// per-user directory, no abstract name): that one combination is left out.
std::vector<ClaimRun> claimRuns() {
    std::vector<ClaimRun> runs;
    for (const ClaimCase& claimCase : claimCases) {
        runs.push_back({claimCase, false});
        if (std::string_view(claimCase.name) != "twoPrivateRuntimeDirectories") {
            runs.push_back({claimCase, true});
        }
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Environments, GuardianClaimE2e, ::testing::ValuesIn(claimRuns()),
                         [](const auto& info) {
                             return std::string(info.param.claimCase.name) +
                                    (info.param.isolated ? "_isolated" : "");
                         });

} // namespace
} // namespace e2e
