// The listing's memory of applications, against real processes: the order across listings, a known
// process confirmed (or dropped) when the walk reaches it, processes that /proc does not show as
// running from their bundle (a symbolically linked executable, a non-dumpable process, an exited main
// thread), and other users' processes.

#include "platform/RunningApplication.hpp"
#include "platform/Workspace.hpp"
#include "tests/platform/PlatformTestSupport.hpp"
#include "tests/support/FileContents.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::RunningApplication;
using namespace platformtest;

std::vector<pid_t> listed(const std::string& identifier) {
    std::vector<pid_t> pids;
    for (const RunningApplication& application : RunningApplication::runningApplications(identifier)) {
        pids.push_back(application.processIdentifier());
    }
    return pids;
}

std::optional<RunningApplication> openAndWait(const std::filesystem::path& bundle,
                                              std::vector<std::string> arguments = {}) {
    auto promise = std::make_shared<std::promise<std::optional<RunningApplication>>>();
    std::future<std::optional<RunningApplication>> result = promise->get_future();
    platform::OpenConfiguration configuration;
    configuration.activates = false;
    configuration.arguments = std::move(arguments);
    platform::Workspace::shared().openApplication(
        bundle, configuration, [promise](std::optional<RunningApplication> application, std::error_code) {
            promise->set_value(std::move(application));
        });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no completion within 30 s";
        return std::nullopt;
    }
    return result.get();
}

std::string executableLink(pid_t pid) {
    char target[4096];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

class KnownApplicationsTest : public ::testing::Test {
  protected:
    // Everything the workspace starts is killed at the end of the test.
    std::optional<RunningApplication> launch(const std::filesystem::path& bundle,
                                             std::vector<std::string> arguments = {}) {
        std::optional<RunningApplication> application = openAndWait(bundle, std::move(arguments));
        if (application) {
            started.push_back(std::make_unique<ForeignProcess>(application->processIdentifier()));
        }
        return application;
    }

    TemporaryDirectory directory;
    std::vector<std::unique_ptr<ForeignProcess>> started;
};

TEST_F(KnownApplicationsTest, KnownApplicationsComeFirstInTheOrderTheyWereSeenThenNewOnesAscending) {
    ScratchBundle bundle = makeBundle(directory.path(), "Order", uniqueIdentifier("order"));
    auto first = std::make_unique<ChildProcess>(bundle.executable);
    ASSERT_EQ(listed(bundle.identifier), std::vector<pid_t>{first->pid()});

    // A second instance appears while the first lives: the first still comes first.
    ChildProcess second(bundle.executable);
    ChildProcess third(bundle.executable);
    std::vector<pid_t> later{second.pid(), third.pid()};
    std::sort(later.begin(), later.end());
    EXPECT_EQ(listed(bundle.identifier), (std::vector<pid_t>{first->pid(), later[0], later[1]}));
    // The same again: all three are known now, in the order they were first seen.
    EXPECT_EQ(listed(bundle.identifier), (std::vector<pid_t>{first->pid(), later[0], later[1]}));

    // Once the first has exited, the next one counts.
    first.reset();
    EXPECT_EQ(listed(bundle.identifier), later);
}

TEST_F(KnownApplicationsTest, AWalkThatStopsEarlyLeavesTheRestUnseen) {
    ScratchBundle bundle = makeBundle(directory.path(), "Early", uniqueIdentifier("early"));
    ChildProcess first(bundle.executable);
    ASSERT_EQ(listed(bundle.identifier), std::vector<pid_t>{first.pid()});
    ChildProcess second(bundle.executable);

    std::optional<pid_t> front;
    for (const RunningApplication& application : RunningApplication::runningApplications(bundle.identifier)) {
        front = application.processIdentifier();
        break;
    }
    EXPECT_EQ(front, first.pid());
    // The second instance was never produced, so the first walk that goes past the first finds it.
    EXPECT_EQ(listed(bundle.identifier), (std::vector<pid_t>{first.pid(), second.pid()}));
}

TEST_F(KnownApplicationsTest, AKnownProcessThatExecsIntoAnotherProgramNoLongerCounts) {
    ScratchBundle bundle = makeBundle(directory.path(), "Execs", uniqueIdentifier("execs"));
    ChildProcess child(bundle.executable, {"--exec-on-usr1", helperProgram().string()});
    ASSERT_EQ(listed(bundle.identifier), std::vector<pid_t>{child.pid()});

    // SIGUSR1 is caught (bit 10 of SigCgt) before it is sent: otherwise it would end the helper.
    ASSERT_TRUE(waitUntil([&] {
        return (std::stoull(statusField(child.pid(), "SigCgt").value_or("0"), nullptr, 16) >> (SIGUSR1 - 1)) &
               1;
    }));
    ASSERT_EQ(kill(child.pid(), SIGUSR1), 0);
    std::string outside = std::filesystem::canonical(helperProgram()).string();
    ASSERT_TRUE(waitUntil([&] { return executableLink(child.pid()) == outside; }));
    EXPECT_TRUE(listed(bundle.identifier).empty());
}

TEST_F(KnownApplicationsTest, AKnownProcessIdentifierReusedByAnotherProgramDoesNotCount) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "steering the next process identifier (ns_last_pid) needs root";
    }
    ScratchBundle bundle = makeBundle(directory.path(), "Reused", uniqueIdentifier("reused"));
    for (int attempt = 0; attempt < 50; ++attempt) {
        pid_t old = 0;
        std::optional<RunningApplication> known;
        {
            ChildProcess instance(bundle.executable);
            old = instance.pid();
            std::vector<RunningApplication> applications =
                RunningApplication::runningApplications(bundle.identifier).all();
            ASSERT_EQ(applications.size(), 1u);
            known = applications.front();
        } // killed and reaped: its identifier is free again
        {
            std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
            lastPid << old - 1;
        }
        ChildProcess other(helperProgram()); // the same identifier, another program
        if (other.pid() != old) {
            continue; // another process of the machine took it first: try again
        }
        EXPECT_TRUE(listed(bundle.identifier).empty());
        EXPECT_FALSE(known->forceTerminate()); // the old handle can't reach the new process
        EXPECT_EQ(processState(other.pid()).value_or('?') != 'Z', true);
        return;
    }
    GTEST_SKIP() << "the machine forks too much to reuse a process identifier on purpose";
}

// Runs `scenario` as the first process of a new process-identifier namespace with a /proc of its own,
// where nothing but the scenario allocates identifiers, and ends the calling process with its result
// (for EXPECT_EXIT; the namespace ends with it).
[[noreturn]] void exitWithScenarioInOwnPidNamespace(const std::function<int()>& scenario) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
        std::perror("unshare");
        _exit(100);
    }
    const pid_t first = fork();
    if (first < 0) {
        std::perror("fork");
        _exit(101);
    }
    if (first == 0) {
        // Private first, so that the new /proc stays in this mount namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
            std::perror("mount");
            _exit(102);
        }
        _exit(scenario());
    }
    int status = 0;
    while (waitpid(first, &status, 0) < 0) {
        if (errno != EINTR) {
            _exit(103);
        }
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 104);
}

// The identifier comes round to a new instance of the very same executable, which the executable
// check cannot tell from the old one: only the handle taken at listing can.
TEST_F(KnownApplicationsTest,
       AKnownProcessIdentifierReusedByTheSameExecutableIsNotSignalledThroughTheOldHandle) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a process-identifier namespace and ns_last_pid need root";
    }
    GTEST_FLAG_SET(death_test_style, "fast");
    ScratchBundle bundle = makeBundle(directory.path(), "Recycled", uniqueIdentifier("recycled"));
    const auto scenario = [&]() -> int {
        pid_t old = 0;
        std::optional<RunningApplication> stale;
        {
            ChildProcess instance(bundle.executable);
            old = instance.pid();
            std::vector<RunningApplication> applications =
                RunningApplication::runningApplications(bundle.identifier).all();
            if (applications.size() != 1) {
                std::fprintf(stderr, "listed %zu instances, not 1\n", applications.size());
                return 1;
            }
            stale = applications.front();
        } // killed and reaped
        {
            std::ofstream lastPid("/proc/sys/kernel/ns_last_pid");
            lastPid << old - 1;
        }
        ChildProcess again(bundle.executable);
        if (again.pid() != old) {
            std::fprintf(stderr, "the new instance got identifier %d, not %d\n", again.pid(), old);
            return 2;
        }
        if (stale->forceTerminate()) {
            std::fprintf(stderr, "the old handle signalled the new instance\n");
            return 3;
        }
        if (processState(again.pid()).value_or('?') == 'Z' || listed(bundle.identifier) != std::vector{old}) {
            std::fprintf(stderr, "the new instance is not listed alive\n");
            return 4;
        }
        return 0;
    };
    EXPECT_EXIT(exitWithScenarioInOwnPidNamespace(scenario), ::testing::ExitedWithCode(0), "");
}

// Packagers ship Contents/MacOS/<file> as a symbolic link to a file elsewhere: /proc then names the
// target, and only the bundles the workspace has opened map it back.
TEST_F(KnownApplicationsTest, AnOpenedBundleWithALinkedExecutableIsRecognisedAndNotStartedTwice) {
    ScratchBundle bundle = makeBundle(directory.path(), "Linked", uniqueIdentifier("linked"));
    std::filesystem::path target = directory.path() / "opt" / "linked-helper";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::rename(bundle.executable, target);
    std::filesystem::create_symlink(target, bundle.executable);
    std::filesystem::path resolvedBundle = std::filesystem::canonical(bundle.location);

    std::optional<RunningApplication> launched = launch(bundle.location);
    ASSERT_TRUE(launched.has_value());
    std::vector<RunningApplication> applications =
        RunningApplication::runningApplications(bundle.identifier).all();
    ASSERT_EQ(applications.size(), 1u);
    EXPECT_EQ(applications.front().processIdentifier(), launched->processIdentifier());
    EXPECT_EQ(applications.front().bundleURL(), resolvedBundle);

    std::optional<RunningApplication> again = launch(bundle.location);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->processIdentifier(), launched->processIdentifier());

    // One started by other means through the link counts as well, now that the bundle is known.
    ChildProcess byHand(bundle.executable);
    EXPECT_EQ(listed(bundle.identifier), (std::vector<pid_t>{launched->processIdentifier(), byHand.pid()}));
}

TEST_F(KnownApplicationsTest, ALaunchedProcessWhoseMainThreadHasExitedStillRunsUntilItsLastThreadEnds) {
    ScratchBundle bundle = makeBundle(directory.path(), "Leader", uniqueIdentifier("leader"));
    std::optional<RunningApplication> launched = launch(bundle.location, {"--main-thread-exits"});
    ASSERT_TRUE(launched.has_value());
    pid_t pid = launched->processIdentifier();
    ASSERT_TRUE(waitUntil([&] { return processState(pid) == 'Z'; })) << "the main thread never exited";
    ASSERT_TRUE(executableLink(pid).empty()); // what made such a process invisible to a scan

    EXPECT_EQ(listed(bundle.identifier), std::vector<pid_t>{pid});
    std::optional<RunningApplication> again = launch(bundle.location);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->processIdentifier(), pid);

    ASSERT_TRUE(launched->forceTerminate());
    EXPECT_TRUE(waitUntil([&] { return listed(bundle.identifier).empty(); }));
}

// Root reads every process's executable, so the non-dumpable cases run the helper as `nobody`; an
// ordinary user runs it directly. Its output, after it exited 0.
std::string helperOutputAsOrdinaryUser(const std::vector<std::string>& arguments) {
    std::vector<std::string> command;
    if (geteuid() == 0) {
        command = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    }
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string line;
    for (const std::string& part : command) {
        line += "'" + part + "' ";
    }
    FILE* output = popen(line.c_str(), "r");
    EXPECT_NE(output, nullptr);
    if (output == nullptr) {
        return {};
    }
    std::string text;
    std::array<char, 256> chunk{};
    while (fgets(chunk.data(), static_cast<int>(chunk.size()), output) != nullptr) {
        text += chunk.data();
    }
    int status = pclose(output);
    EXPECT_THAT(status, ExitedWith(0)) << text;
    return text;
}

// The helper's report: "<first word> <pid>", "unreadable yes|no", "listed <pid>...", "reopened <pid>".
struct NonDumpableReport {
    pid_t started = 0;
    std::string unreadable;
    std::vector<pid_t> listed;
    pid_t reopened = 0;
};
NonDumpableReport nonDumpableReport(const std::string& text) {
    NonDumpableReport report;
    std::istringstream lines(text);
    std::string word;
    while (lines >> word) {
        if (word == "launched" || word == "started") {
            lines >> report.started;
        } else if (word == "unreadable") {
            lines >> report.unreadable;
        } else if (word == "reopened") {
            lines >> report.reopened;
        } else if (word != "listed") {
            report.listed.push_back(static_cast<pid_t>(std::stoi(word)));
        }
    }
    return report;
}

TEST_F(KnownApplicationsTest, ALaunchedNonDumpableProcessStaysKnown) {
    ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);
    ScratchBundle bundle = makeBundle(directory.path(), "Private", uniqueIdentifier("private"));
    std::filesystem::path lister = directory.path() / "lister";
    std::filesystem::copy_file(helperProgram(), lister);

    const std::string text = helperOutputAsOrdinaryUser(
        {lister.string(), "--open-and-list", bundle.location.string(), bundle.identifier});
    const NonDumpableReport report = nonDumpableReport(text);
    ASSERT_GT(report.started, 0) << text;
    EXPECT_EQ(report.unreadable, "yes") << text;
    EXPECT_EQ(report.listed, std::vector<pid_t>{report.started}) << text;
    EXPECT_EQ(report.reopened, report.started) << text;
}

// A non-dumpable process started by hand, which no launch of this process tracks: a scan places it by
// what any user can read of it, so the listing for its bundle has it and an open starts nothing.
TEST_F(KnownApplicationsTest, ANonDumpableProcessStartedByHandIsFound) {
    ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);
    ScratchBundle bundle = makeBundle(directory.path(), "ByHand", uniqueIdentifier("byhand"));
    std::filesystem::path lister = directory.path() / "lister";
    std::filesystem::copy_file(helperProgram(), lister);

    const std::string text = helperOutputAsOrdinaryUser(
        {lister.string(), "--start-and-list", bundle.executable.string(),
         std::filesystem::weakly_canonical(bundle.location).string(), bundle.identifier});
    const NonDumpableReport report = nonDumpableReport(text);
    ASSERT_GT(report.started, 0) << text;
    EXPECT_EQ(report.unreadable, "yes") << text;
    EXPECT_EQ(report.listed, std::vector<pid_t>{report.started}) << text;
    EXPECT_EQ(report.reopened, report.started) << text;
}

// A process of the user that no scan can place (non-dumpable, its first argument no path) may run from
// any bundle: a scan that met it found "something", so the looks go on scanning while it runs.
TEST_F(KnownApplicationsTest, AProcessNoScanCanPlaceKeepsTheLooksScanning) {
    ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);
    ScratchBundle bundle = makeBundle(directory.path(), "Unplaced", uniqueIdentifier("unplaced"));
    std::filesystem::path lister = directory.path() / "lister";
    std::filesystem::copy_file(helperProgram(), lister);

    const std::string text = helperOutputAsOrdinaryUser(
        {lister.string(), "--unplaced-and-look", std::filesystem::weakly_canonical(bundle.location).string(),
         bundle.identifier});
    EXPECT_NE(text.find("unreadable yes"), std::string::npos) << text;
    EXPECT_NE(text.find("scanned 2"), std::string::npos) << text;
}

TEST_F(KnownApplicationsTest, AnotherUsersProcessOfTheSameBundleIsNotListed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting a process as another user needs root";
    }
    ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);
    ScratchBundle bundle = makeBundle(directory.path(), "Shared", uniqueIdentifier("shared"));
    ChildProcess otherUser("/usr/bin/setpriv", {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                                bundle.executable.string()});
    std::string running = std::filesystem::canonical(bundle.executable).string();
    ASSERT_TRUE(waitUntil([&] { return executableLink(otherUser.pid()) == running; }));
    ChildProcess own(bundle.executable);

    EXPECT_EQ(listed(bundle.identifier), std::vector<pid_t>{own.pid()});
}

} // namespace
