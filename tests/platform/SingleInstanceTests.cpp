// One instance per bundle and user, with real processes: copies of the helper program in scratch
// bundles claim their bundle and say whether they got it.

#include "tests/platform/PlatformTestSupport.hpp"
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
        ASSERT_EQ(chmod(directory.path().c_str(), 0777), 0); // `nobody` writes its answer here too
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

    TemporaryDirectory directory;
    ScratchBundle bundle;
    std::filesystem::path runtime;
    std::optional<std::string> previousRuntime;
    int answers = 0;
};

TEST_F(SingleInstanceTest, ASecondInstanceOfTheSameBundleIsRefusedUntilTheFirstEnds) {
    auto first = std::make_unique<Claimant>(bundle.executable, answerFile());
    ASSERT_EQ(first->answer(), "claimed");
    {
        Claimant second(bundle.executable, answerFile());
        EXPECT_EQ(second.answer(), "refused");
    }
    // A renamed bundle is the same bundle.
    std::filesystem::path renamed = directory.path() / "Renamed.app";
    std::filesystem::rename(bundle.location, renamed);
    {
        Claimant third(renamed / "Contents" / "MacOS" / "helper", answerFile());
        EXPECT_EQ(third.answer(), "refused");
    }
    first.reset(); // the claim ends with its process, however it ends (SIGKILL here)
    Claimant after(renamed / "Contents" / "MacOS" / "helper", answerFile());
    EXPECT_EQ(after.answer(), "claimed");
}

TEST_F(SingleInstanceTest, ACopyOfTheBundleIsIndependent) {
    std::filesystem::create_directory(directory.path() / "copy");
    ScratchBundle copy = makeBundle(directory.path() / "copy", "Claimed", bundle.identifier);
    Claimant original(bundle.executable, answerFile());
    ASSERT_EQ(original.answer(), "claimed");
    Claimant copied(copy.executable, answerFile());
    EXPECT_EQ(copied.answer(), "claimed");
}

TEST_F(SingleInstanceTest, AnotherUserOfTheSameBundleIsIndependent) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    Claimant own(bundle.executable, answerFile());
    ASSERT_EQ(own.answer(), "claimed");
    Claimant other(bundle.executable, answerFile(), asNobody);
    EXPECT_EQ(other.answer(), "claimed");
}

TEST_F(SingleInstanceTest, RefusedClaimantsPileUpNothingThatLetsALaterOneThrough) {
    Claimant holder(bundle.executable, answerFile());
    ASSERT_EQ(holder.answer(), "claimed");
    // More refusals than a listening socket's longest connection queue (4096 on Linux) would hold.
    constexpr int claims = 4200;
    Claimant many(bundle.executable, answerFile(), {}, {"--claims", std::to_string(claims)});
    EXPECT_EQ(many.answer(std::chrono::seconds(300)), "refused " + std::to_string(claims));
    Claimant last(bundle.executable, answerFile());
    EXPECT_EQ(last.answer(), "refused");
}

TEST_F(SingleInstanceTest, ANameTakenFirstByAnotherUserDoesNotLetTwoOfOursRun) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    // The name in the abstract socket namespace that our claimants would use, bound first by `nobody`.
    struct stat location {};
    ASSERT_EQ(stat(bundle.location.c_str(), &location), 0);
    char name[108];
    std::snprintf(name, sizeof name, "io.kiv.instance/%u/%llx:%llx", static_cast<unsigned>(getuid()),
                  static_cast<unsigned long long>(location.st_dev),
                  static_cast<unsigned long long>(location.st_ino));
    Claimant squatter(helperProgram(), answerFile(), asNobody, {"--bind-abstract", name});
    ASSERT_EQ(squatter.answer(), "bound");

    // Two of ours started together: exactly one runs.
    Claimant first(bundle.executable, answerFile());
    Claimant second(bundle.executable, answerFile());
    std::multiset<std::string> replies{first.answer(), second.answer()};
    EXPECT_EQ(replies, (std::multiset<std::string>{"claimed", "refused"}));
}

TEST_F(SingleInstanceTest, AClaimantInAnotherNetworkNamespaceIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a new network namespace needs root";
    }
    Claimant holder(bundle.executable, answerFile());
    ASSERT_EQ(holder.answer(), "claimed");
    Claimant elsewhere(bundle.executable, answerFile(), {"/usr/bin/unshare", "--net"});
    EXPECT_EQ(elsewhere.answer(), "refused");
}

TEST_F(SingleInstanceTest, AtMostOneFileStaysPerBundleAndANormalExitLeavesNone) {
    std::optional<std::string> lockFile;
    {
        Claimant killed(bundle.executable, answerFile());
        ASSERT_EQ(killed.answer(), "claimed");
        std::set<std::string> names = testsupport::namesIn(runtime);
        ASSERT_EQ(names.size(), 1u);
        lockFile = *names.begin();
        EXPECT_EQ(testsupport::permissionsOf(runtime / *lockFile), 0600u);
    } // SIGKILL: the file stays
    EXPECT_EQ(testsupport::namesIn(runtime), std::set<std::string>{*lockFile});
    {
        Claimant successor(bundle.executable, answerFile());
        ASSERT_EQ(successor.answer(), "claimed"); // the lock went with its holder
        EXPECT_EQ(testsupport::namesIn(runtime), std::set<std::string>{*lockFile});
    }
    Claimant returning(bundle.executable, answerFile(), {}, {"--claim-and-return"});
    ASSERT_EQ(returning.answer(), "claimed");
    std::optional<int> status = returning.reap();
    ASSERT_THAT(status, ExitedWith(0));
    EXPECT_TRUE(testsupport::namesIn(runtime).empty());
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
    Claimant first(bundle.executable, answerFile());
    ASSERT_EQ(first.answer(), "claimed");
    Claimant second(bundle.executable, answerFile());
    EXPECT_EQ(second.answer(), "refused");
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

} // namespace
