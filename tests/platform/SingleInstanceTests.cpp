// One instance per bundle and user, with real processes: copies of the helper program in scratch
// bundles claim their bundle and say whether they got it. As root, every claimant runs in a mount
// namespace of the test's own, where /run/user and /dev/shm are fresh tmpfs mounts, so that the
// claims neither see nor leave files in the machine's.

#include "platform/linux/SoleInstanceClaim.hpp"
#include "tests/platform/PlatformTestSupport.hpp"
#include "tests/support/EnvironmentVariable.hpp"
#include "tests/support/FileContents.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace platformtest;

// A helper started with --claim (or the `mode` given; through `prefix`, e.g. setpriv, when given), its
// answer in a file.
class Claimant {
  public:
    Claimant(const std::filesystem::path& executable, const std::filesystem::path& answer,
             std::vector<std::string> prefix = {}, std::vector<std::string> mode = {"--claim"})
        : answer_(answer), process_(start(executable, answer, std::move(prefix), std::move(mode))) {}

    // "claimed" or "refused"; empty when no answer came within the wait.
    std::string answer(std::chrono::seconds limit = std::chrono::seconds(30)) const {
        std::string text;
        waitUntil(
            [&] {
                text = testsupport::readWhole(answer_);
                return text.find('\n') != std::string::npos;
            },
            limit);
        return text.substr(0, text.find('\n'));
    }

    std::optional<int> reap() { return process_->reap(); }
    pid_t pid() const { return process_->pid(); }

  private:
    static std::unique_ptr<ChildProcess> start(const std::filesystem::path& executable,
                                               const std::filesystem::path& answer,
                                               std::vector<std::string> prefix,
                                               std::vector<std::string> mode) {
        if (prefix.empty()) {
            return std::make_unique<ChildProcess>(executable, std::move(mode), answer);
        }
        std::filesystem::path program = prefix.front();
        std::vector<std::string> arguments(prefix.begin() + 1, prefix.end());
        arguments.push_back(executable.string());
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        return std::make_unique<ChildProcess>(program, arguments, answer);
    }

    std::filesystem::path answer_;
    std::unique_ptr<ChildProcess> process_;
};

// Whether process `pid` has a handler for `signal` ("SigCgt" of /proc/<pid>/status).
bool handlesSignal(pid_t pid, int signal) {
    const std::string status = testsupport::readWhole("/proc/" + std::to_string(pid) + "/status");
    const std::size_t field = status.find("SigCgt:");
    if (field == std::string::npos) {
        return false;
    }
    const unsigned long long caught = std::strtoull(status.c_str() + field + 7, nullptr, 16);
    return ((caught >> (signal - 1)) & 1ULL) != 0;
}

const std::vector<std::string> asNobody{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                        "--clear-groups"};

// Every claimant of a test gets a private runtime directory of its own through XDG_RUNTIME_DIR, so
// that the tests neither see nor leave files in the session's.
class SingleInstanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() == 0) {
            const std::filesystem::path ready = directory.path() / "namespace-ready";
            namespaceHost = std::make_unique<ChildProcess>(
                "/usr/bin/unshare",
                std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c",
                                         "mount -t tmpfs -o mode=0755 tmpfs /run/user && "
                                         "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && : > '" +
                                             ready.string() + "' && exec sleep 900"});
            ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(10)));
            inNamespace = {"/usr/bin/nsenter", "--target", std::to_string(namespaceHost->pid()), "--mount"};
            sharedDirectory = "/proc/" + std::to_string(namespaceHost->pid()) + "/root/dev/shm/io.kiv-0";
        }
        ASSERT_EQ(chmod(directory.path().c_str(), 0777), 0); // `nobody` writes its answer here too
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        bundle = makeBundle(directory.path(), "Claimed", uniqueIdentifier("claimed"));
        runtime = directory.path() / "runtime";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) {
            previousRuntime = previous;
        }
        ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
    }
    void TearDown() override {
        if (previousRuntime) {
            ASSERT_EQ(setenv("XDG_RUNTIME_DIR", previousRuntime->c_str(), 1), 0);
        } else {
            ASSERT_EQ(unsetenv("XDG_RUNTIME_DIR"), 0);
        }
    }
    std::filesystem::path answerFile() { return directory.path() / ("answer-" + std::to_string(++answers)); }

    // A claimant from `executable`, in the test's namespace, through `prefix` when given.
    std::unique_ptr<Claimant> claimant(const std::filesystem::path& executable,
                                       std::vector<std::string> prefix = {},
                                       std::vector<std::string> mode = {"--claim"}) {
        prefix.insert(prefix.begin(), inNamespace.begin(), inNamespace.end());
        return std::make_unique<Claimant>(executable, answerFile(), std::move(prefix), std::move(mode));
    }

    TemporaryDirectory directory;
    // A home without Kiv's folder: no claim lies there unless a test makes it.
    std::filesystem::path home = directory.path() / "home";
    testsupport::EnvironmentVariable homeVariable{"HOME", home.c_str()};
    std::unique_ptr<ChildProcess> namespaceHost;
    std::vector<std::string> inNamespace;  // the prefix that starts a program there
    std::filesystem::path sharedDirectory; // the per-user directory under the namespace's /dev/shm
    ScratchBundle bundle;
    std::filesystem::path runtime;
    std::optional<std::string> previousRuntime;
    int answers = 0;
};

TEST_F(SingleInstanceTest, ASecondInstanceOfTheSameBundleIsRefusedUntilTheFirstEnds) {
    auto first = claimant(bundle.executable);
    ASSERT_EQ(first->answer(), "claimed");
    EXPECT_EQ(claimant(bundle.executable)->answer(), "refused");
    // A bundle replaced in place (an update: a new directory, a new inode, at the same location) is the
    // same bundle.
    std::filesystem::rename(bundle.location, directory.path() / "Old.app");
    ScratchBundle updated = makeBundle(directory.path(), "Claimed", bundle.identifier);
    ASSERT_EQ(updated.location, bundle.location);
    EXPECT_EQ(claimant(updated.executable)->answer(), "refused");
    first.reset(); // the claim ends with its process, however it ends (SIGKILL here)
    EXPECT_EQ(claimant(updated.executable)->answer(), "claimed");
}

TEST_F(SingleInstanceTest, ACopyOfTheBundleIsIndependent) {
    std::filesystem::create_directory(directory.path() / "copy");
    ScratchBundle copy = makeBundle(directory.path() / "copy", "Claimed", bundle.identifier);
    auto original = claimant(bundle.executable);
    ASSERT_EQ(original->answer(), "claimed");
    EXPECT_EQ(claimant(copy.executable)->answer(), "claimed");
}

TEST_F(SingleInstanceTest, AnotherUserOfTheSameBundleIsIndependent) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    auto own = claimant(bundle.executable);
    ASSERT_EQ(own->answer(), "claimed");
    EXPECT_EQ(claimant(bundle.executable, asNobody)->answer(), "claimed");
}

TEST_F(SingleInstanceTest, RefusedClaimantsPileUpNothingThatLetsALaterOneThrough) {
    auto holder = claimant(bundle.executable);
    ASSERT_EQ(holder->answer(), "claimed");
    // More refusals than a listening socket's longest connection queue (4096 on Linux) would hold.
    constexpr int claims = 4200;
    auto many = claimant(bundle.executable, {}, {"--claims", std::to_string(claims)});
    EXPECT_EQ(many->answer(std::chrono::seconds(300)), "refused " + std::to_string(claims));
    EXPECT_EQ(claimant(bundle.executable)->answer(), "refused");
}

TEST_F(SingleInstanceTest, ANameTakenFirstByAnotherUserDoesNotLetTwoOfOursRun) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    // The name in the abstract socket namespace that our claimants would use, bound first by `nobody`.
    const std::string lock =
        platform::linux_detail::SoleInstanceClaim::lockName("io.kiv.instance", bundle.location);
    const std::string name =
        "io.kiv.instance/" + std::to_string(getuid()) + "/" + lock.substr(lock.size() - 16);
    auto squatter = claimant(helperProgram(), asNobody, {"--bind-abstract", name});
    ASSERT_EQ(squatter->answer(), "bound");

    // Two of ours started together: exactly one runs.
    auto first = claimant(bundle.executable);
    auto second = claimant(bundle.executable);
    std::multiset<std::string> replies{first->answer(), second->answer()};
    EXPECT_EQ(replies, (std::multiset<std::string>{"claimed", "refused"}));
}

TEST_F(SingleInstanceTest, AClaimantInAnotherNetworkNamespaceIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a new network namespace needs root";
    }
    auto holder = claimant(bundle.executable);
    ASSERT_EQ(holder->answer(), "claimed");
    EXPECT_EQ(claimant(bundle.executable, {"/usr/bin/unshare", "--net"})->answer(), "refused");
}

// Each claimant with a private runtime directory of its own (a sandbox, su, cron without one): the
// per-user directory that depends on no environment still brings them together.
TEST_F(SingleInstanceTest, ClaimantsWithDifferentRuntimeDirectoriesOrNoneAreStillOne) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the private /dev/shm of the test's namespace needs root";
    }
    std::filesystem::path other = directory.path() / "other-runtime";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    auto holder = claimant(bundle.executable);
    ASSERT_EQ(holder->answer(), "claimed");
    EXPECT_EQ(claimant(bundle.executable, {"/usr/bin/env", "XDG_RUNTIME_DIR=" + other.string()})->answer(),
              "refused");
    EXPECT_EQ(claimant(bundle.executable, {"/usr/bin/env", "-u", "XDG_RUNTIME_DIR"})->answer(), "refused");
    EXPECT_TRUE(testsupport::namesIn(other).empty()) << "a refused claimant left its lock file";
}

TEST_F(SingleInstanceTest, AtMostOneFileStaysPerBundleAndDirectoryAndANormalExitLeavesNone) {
    std::optional<std::string> lockFile;
    {
        auto killed = claimant(bundle.executable);
        ASSERT_EQ(killed->answer(), "claimed");
        std::set<std::string> names = testsupport::namesIn(runtime);
        ASSERT_EQ(names.size(), 1u);
        lockFile = *names.begin();
        EXPECT_EQ(testsupport::permissionsOf(runtime / *lockFile), 0600u);
        if (!sharedDirectory.empty()) {
            EXPECT_EQ(testsupport::namesIn(sharedDirectory), std::set<std::string>{*lockFile});
            EXPECT_EQ(testsupport::permissionsOf(sharedDirectory), 0700u);
        }
    } // SIGKILL: the files stay
    EXPECT_EQ(testsupport::namesIn(runtime), std::set<std::string>{*lockFile});
    {
        auto successor = claimant(bundle.executable);
        ASSERT_EQ(successor->answer(), "claimed"); // the lock went with its holder
        EXPECT_EQ(testsupport::namesIn(runtime), std::set<std::string>{*lockFile});
    }
    auto returning = claimant(bundle.executable, {}, {"--claim-and-return"});
    ASSERT_EQ(returning->answer(), "claimed");
    std::optional<int> status = returning->reap();
    ASSERT_THAT(status, ExitedWith(0));
    EXPECT_TRUE(testsupport::namesIn(runtime).empty());
    if (!sharedDirectory.empty()) {
        EXPECT_FALSE(std::filesystem::exists(sharedDirectory)) << "the last claim in it went";
    }
}

// A holder that runs the main loop, as the guardian does, and is asked from outside to end (a script's
// clean-up, a person's Ctrl-C, a hang-up) ends normally, so its lock file goes with it.
TEST_F(SingleInstanceTest, AHolderInItsRunLoopAskedToEndLeavesNoFile) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        Claimant holder(bundle.executable, answerFile(), {}, {"--claim-and-run"});
        ASSERT_EQ(holder.answer(), "claimed") << strsignal(signal);
        ASSERT_EQ(testsupport::namesIn(runtime).size(), 1u) << strsignal(signal);
        // The answer is printed just before run(): wait until the loop has taken the signal over.
        ASSERT_TRUE(waitUntil([&] { return handlesSignal(holder.pid(), signal); }, std::chrono::seconds(10)))
            << strsignal(signal);
        ASSERT_EQ(::kill(holder.pid(), signal), 0);
        EXPECT_THAT(holder.reap(), ExitedWith(0)) << strsignal(signal);
        EXPECT_TRUE(testsupport::namesIn(runtime).empty()) << strsignal(signal);
    }
}

// A runtime directory that someone else could write to (or that leads elsewhere) is not used: nothing
// is created in it, and a second instance is still refused.
struct UnsafeDirectory {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& scratch)> make;
    bool needsRoot;
};
void PrintTo(const UnsafeDirectory& directory, std::ostream* out) {
    *out << directory.name;
}

class SingleInstanceDirectoryTest : public SingleInstanceTest,
                                    public ::testing::WithParamInterface<UnsafeDirectory> {};

TEST_P(SingleInstanceDirectoryTest, IsNotUsedAndASecondInstanceIsStillRefused) {
    if (GetParam().needsRoot && geteuid() != 0) {
        GTEST_SKIP() << "giving a directory to another user needs root";
    }
    std::filesystem::path unsafe = GetParam().make(directory.path());
    ASSERT_EQ(setenv("XDG_RUNTIME_DIR", unsafe.c_str(), 1), 0);
    auto first = claimant(bundle.executable);
    ASSERT_EQ(first->answer(), "claimed");
    EXPECT_EQ(claimant(bundle.executable)->answer(), "refused");
    EXPECT_TRUE(testsupport::namesIn(unsafe).empty());
    EXPECT_TRUE(testsupport::namesIn(runtime).empty()); // the symbolic link's target
}

std::filesystem::path directoryWithMode(const std::filesystem::path& scratch, mode_t mode) {
    std::filesystem::path made = scratch / "unsafe";
    if (mkdir(made.c_str(), 0700) != 0 || chmod(made.c_str(), mode) != 0) {
        throw std::runtime_error("could not make " + made.string());
    }
    return made;
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeDirectories, SingleInstanceDirectoryTest,
    ::testing::Values(
        UnsafeDirectory{"groupWritable", [](const auto& scratch) { return directoryWithMode(scratch, 0770); },
                        false},
        UnsafeDirectory{"othersWritable",
                        [](const auto& scratch) { return directoryWithMode(scratch, 0703); }, false},
        UnsafeDirectory{"worldWritableSticky",
                        [](const auto& scratch) { return directoryWithMode(scratch, 01777); }, false},
        UnsafeDirectory{"symbolicLinkToAPrivateOne",
                        [](const auto& scratch) {
                            std::filesystem::create_directory_symlink(scratch / "runtime", scratch / "link");
                            return scratch / "link";
                        },
                        false},
        UnsafeDirectory{"ownedByAnotherUser",
                        [](const auto& scratch) {
                            std::filesystem::path made = directoryWithMode(scratch, 0700);
                            const passwd* nobody = getpwnam("nobody");
                            if (nobody == nullptr ||
                                chown(made.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                                throw std::runtime_error("chown failed");
                            }
                            return made;
                        },
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

// The abstract name a claimant of `user` uses for `bundle` (the guardian's prefix, as the helper's).
std::string abstractNameOf(const std::filesystem::path& bundle, uid_t user) {
    const std::string lock = platform::linux_detail::SoleInstanceClaim::lockName("io.kiv.instance", bundle);
    return "io.kiv.instance/" + std::to_string(user) + "/" + lock.substr(lock.size() - 16);
}

const passwd& nobodyEntry() {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        throw std::runtime_error("no user nobody");
    }
    return *nobody;
}

// `path` made as a directory (mode 0700) and given to `user`.
void makeDirectoryOf(const std::filesystem::path& path, uid_t user, gid_t group) {
    std::filesystem::create_directories(path);
    if (chmod(path.c_str(), 0700) != 0 || chown(path.c_str(), user, group) != 0) {
        throw std::runtime_error("could not make " + path.string());
    }
}

// Another user squats the per-user directory and the abstract name, in a session with no runtime
// directory: the user's claimant still runs. With nothing else, it runs on the claim it could not
// check (nothing is refused by another user's name); once Kiv's folder is in the home, the lock there
// keeps it one. Each way round: root squatting an ordinary user, and an ordinary user squatting root.
struct SquatCase {
    const char* name;
    bool victimIsNobody;
};
void PrintTo(const SquatCase& squat, std::ostream* out) {
    *out << squat.name;
}
class SingleInstanceSquatTest : public SingleInstanceTest, public ::testing::WithParamInterface<SquatCase> {};

TEST_P(SingleInstanceSquatTest, AnotherUsersNamesNeverKeepTheUsersClaimFromRunning) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a second user, and a /dev/shm of the test's own to squat, need root";
    }
    const passwd& nobody = nobodyEntry();
    const bool asVictim = GetParam().victimIsNobody;
    const uid_t victim = asVictim ? nobody.pw_uid : 0;
    const std::filesystem::path victimHome = directory.path() / "victim-home";
    makeDirectoryOf(victimHome, victim, asVictim ? nobody.pw_gid : 0);
    std::vector<std::string> victimPrefix = asVictim ? asNobody : std::vector<std::string>{};
    for (const std::string& setting : {std::string("/usr/bin/env"), std::string("-u"),
                                       std::string("XDG_RUNTIME_DIR"), "HOME=" + victimHome.string()}) {
        victimPrefix.push_back(setting);
    }
    const std::vector<std::string> squatterPrefix = asVictim ? std::vector<std::string>{} : asNobody;
    // The squatter's per-user directory of the victim, and the name of the victim's claim.
    const std::filesystem::path squatted =
        "/proc/" + std::to_string(namespaceHost->pid()) + "/root/dev/shm/io.kiv-" + std::to_string(victim);
    makeDirectoryOf(squatted, asVictim ? 0 : nobody.pw_uid, asVictim ? 0 : nobody.pw_gid);
    auto squatter = claimant(helperProgram(), squatterPrefix,
                             {"--bind-abstract", abstractNameOf(bundle.location, victim)});
    ASSERT_EQ(squatter->answer(), "bound");

    auto alone = claimant(bundle.executable, victimPrefix);
    EXPECT_EQ(alone->answer(), "claimed");
    alone.reset();

    makeDirectoryOf(victimHome / "Library/Application Support/Kiv", victim, asVictim ? nobody.pw_gid : 0);
    auto first = claimant(bundle.executable, victimPrefix);
    ASSERT_EQ(first->answer(), "claimed");
    EXPECT_EQ(claimant(bundle.executable, victimPrefix)->answer(), "refused");
    EXPECT_EQ(testsupport::namesIn(victimHome / "Library/Application Support/Kiv/Claims"),
              std::set<std::string>{
                  platform::linux_detail::SoleInstanceClaim::lockName("io.kiv.instance", bundle.location)});
    EXPECT_TRUE(testsupport::namesIn(squatted).empty());
}

INSTANTIATE_TEST_SUITE_P(Users, SingleInstanceSquatTest,
                         ::testing::Values(SquatCase{"rootSquatsAnOrdinaryUser", true},
                                           SquatCase{"anOrdinaryUserSquatsRoot", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two claimants with private runtime directories of their own and nothing else in common (no
// /run/user, the per-user directory another user's, no Kiv folder in the home): the abstract name,
// bound by the first, which is the user's own socket, refuses the second.
TEST_F(SingleInstanceTest, ClaimantsWithNoDirectoryInCommonAreKeptOneByTheUsersOwnName) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving the per-user directory to another user needs root";
    }
    makeDirectoryOf(sharedDirectory, nobodyEntry().pw_uid, nobodyEntry().pw_gid);
    const std::filesystem::path other = directory.path() / "other-runtime";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    auto first = claimant(bundle.executable);
    ASSERT_EQ(first->answer(), "claimed");
    EXPECT_EQ(claimant(bundle.executable, {"/usr/bin/env", "XDG_RUNTIME_DIR=" + other.string()})->answer(),
              "refused");
}

// What killed holders left goes when another claimant takes a lock beside it: other bundles' lock files
// that nobody holds, and sockets without their lock. A live holder's file, and names that are not the
// claims', stay.
TEST_F(SingleInstanceTest, AClaimantRemovesTheNamesNoLiveProcessHolds) {
    using platform::linux_detail::SoleInstanceClaim;
    std::vector<ScratchBundle> bundles;
    for (const char* name : {"Killed", "Live", "Claiming"}) {
        std::filesystem::create_directory(directory.path() / name);
        bundles.push_back(makeBundle(directory.path() / name, "Claimed", uniqueIdentifier(name)));
    }
    // The live holder first: a claimant clears what is stale when it takes its lock.
    auto live = claimant(bundles[1].executable);
    ASSERT_EQ(live->answer(), "claimed");
    ASSERT_EQ(claimant(bundles[0].executable)->answer(), "claimed"); // and SIGKILLed
    const std::string strayLock = "io.kiv.application-0123456789abcdef";
    for (const std::string& name :
         {strayLock, strayLock + ".activation", std::string("io.kiv.application-fedcba9876543210.activation"),
          std::string("someone-elses-0123456789abcdef")}) {
        testsupport::writeWhole(runtime / name, "");
    }
    ASSERT_EQ(testsupport::namesIn(runtime).size(), 6u);

    auto claiming = claimant(bundles[2].executable);
    ASSERT_EQ(claiming->answer(), "claimed");
    EXPECT_EQ(testsupport::namesIn(runtime),
              (std::set<std::string>{SoleInstanceClaim::lockName("io.kiv.instance", bundles[1].location),
                                     SoleInstanceClaim::lockName("io.kiv.instance", bundles[2].location),
                                     "someone-elses-0123456789abcdef"}));
}

} // namespace
