// The exec watch behind a listing for one bundle location and behind a launch's "already running
// here?" check, on real processes: once a scan has found nothing there, looks read no process table
// until a program starts from the bundle, whichever way it is started (its own path, a hard link, a
// replaced file, a fork without an exec, an exec that takes its time), and a launch's own exec does
// not count as such a start.

#include "platform/RunningApplication.hpp"
#include "platform/Workspace.hpp"
#include "platform/linux/LaunchSeam.hpp"
#include "platform/linux/ProcFs.hpp"
#include "tests/platform/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

using platform::RunningApplication;
using platform::linux_detail::processTableReadsForTesting;
using namespace platformtest;

// A scan counts for the watch only once it starts a second after the marks were placed.
void outwaitTheSettling() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
}

class ExecWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle = makeBundle(directory.path(), "Watched", uniqueIdentifier("watched"));
        location = std::filesystem::weakly_canonical(bundle.location);
    }

    std::vector<pid_t> listed() {
        std::vector<pid_t> pids;
        for (const RunningApplication& application :
             RunningApplication::runningApplications(bundle.identifier, location)) {
            pids.push_back(application.processIdentifier());
        }
        return pids;
    }

    // Two looks, a settling time apart: from then on nothing runs from the bundle as far as the watch
    // knows.
    void settle() {
        ASSERT_TRUE(listed().empty());
        outwaitTheSettling();
        ASSERT_TRUE(listed().empty());
    }

    // Whether a look (the listing) read the process table.
    bool lookScans() {
        const std::uint64_t before = processTableReadsForTesting();
        EXPECT_TRUE(listed().empty());
        return processTableReadsForTesting() != before;
    }

    // After an exec of the bundle's file: the looks scan until one that starts a settling time after
    // the exec's event was read has found nothing, and from then on none does.
    void expectScansUntilSettled() {
        EXPECT_TRUE(lookScans());
        outwaitTheSettling();
        EXPECT_TRUE(lookScans());
        EXPECT_FALSE(lookScans());
    }

    // Opens the bundle through the workspace with `arguments`: the pid it reports.
    std::optional<pid_t> launch(std::vector<std::string> arguments) {
        auto promise = std::make_shared<std::promise<std::optional<pid_t>>>();
        std::future<std::optional<pid_t>> result = promise->get_future();
        platform::OpenConfiguration configuration;
        configuration.arguments = std::move(arguments);
        platform::Workspace::shared().openApplication(
            bundle.location, configuration,
            [promise](std::optional<RunningApplication> application, std::error_code) {
                promise->set_value(application ? std::optional<pid_t>(application->processIdentifier())
                                               : std::nullopt);
            });
        if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no completion within 30 s";
            return std::nullopt;
        }
        return result.get();
    }

    // Every live process running `executable`, held so that it is killed at the end of the test.
    std::vector<pid_t> holdProcessesRunning(const std::filesystem::path& executable) {
        std::vector<pid_t> pids;
        const std::string wanted = std::filesystem::canonical(executable).string();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::error_code error;
            const std::filesystem::path target = std::filesystem::read_symlink(entry.path() / "exe", error);
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (!error && target == wanted && processState(pid).value_or('Z') != 'Z') {
                pids.push_back(pid);
                held.push_back(std::make_unique<ForeignProcess>(pid));
            }
        }
        return pids;
    }

    TemporaryDirectory directory;
    ScratchBundle bundle;
    std::filesystem::path location;
    std::vector<std::unique_ptr<ForeignProcess>> held;
};

TEST_F(ExecWatchTest, NothingStartedSinceAnEmptyScanMeansNoScanAndAnyExecMeansOne) {
    settle();
    EXPECT_FALSE(lookScans());
    EXPECT_FALSE(lookScans());

    // Started by its own path: found, and once it has ended one scan confirms that nothing is left.
    auto child = std::make_unique<ChildProcess>(bundle.executable);
    EXPECT_EQ(listed(), std::vector<pid_t>{child->pid()});
    child.reset();
    expectScansUntilSettled();

    // Through a hard link elsewhere: the same file was exec'd, so the next looks scan (and find
    // nothing, since the process does not run from the bundle's location).
    const std::filesystem::path link = directory.path() / "hard-link";
    ASSERT_EQ(::link(bundle.executable.c_str(), link.c_str()), 0);
    ChildProcess throughLink(link);
    expectScansUntilSettled();
}

TEST_F(ExecWatchTest, AReplacedExecutableIsWatchedInItsOwnRight) {
    settle();
    const std::filesystem::path replacement = bundle.executable.string() + ".new";
    std::filesystem::copy_file(bundle.executable, replacement);
    std::filesystem::rename(replacement, bundle.executable);
    EXPECT_TRUE(lookScans()); // the old file's marks say nothing about the new one
    outwaitTheSettling();
    EXPECT_TRUE(lookScans());
    EXPECT_FALSE(lookScans());

    ChildProcess child(bundle.executable);
    EXPECT_EQ(listed(), std::vector<pid_t>{child.pid()});
}

TEST_F(ExecWatchTest, ANewFileInTheBundlesExecutablesDirectoryStartsTheWatchAfresh) {
    settle();
    const std::filesystem::path second = bundle.executable.parent_path() / "second";
    std::filesystem::copy_file(bundle.executable, second);
    EXPECT_TRUE(lookScans());
    outwaitTheSettling();
    EXPECT_TRUE(lookScans());
    EXPECT_FALSE(lookScans());

    ChildProcess child(second);
    EXPECT_EQ(listed(), std::vector<pid_t>{child.pid()});
}

// A Kiv that exits at once, launched again and again: neither the launches' own checks nor the
// listings between them read the process table (each launched process is seen to have left nothing
// behind), and a program that someone else starts meanwhile is still found.
TEST_F(ExecWatchTest, LaunchesThatEndAtOnceCostNoScanAndAForeignStartIsStillSeen) {
    settle();
    const std::uint64_t before = processTableReadsForTesting();
    for (int round = 0; round < 3; ++round) {
        std::optional<pid_t> started = launch({"--print-bundle"}); // standard input is /dev/null
        ASSERT_TRUE(started.has_value());
        ASSERT_TRUE(waitUntil([&] { return processState(*started).value_or('Z') == 'Z'; }));
        EXPECT_TRUE(listed().empty());
    }
    EXPECT_EQ(processTableReadsForTesting(), before);

    ChildProcess foreign(bundle.executable);
    EXPECT_EQ(listed(), std::vector<pid_t>{foreign.pid()});
    EXPECT_NE(processTableReadsForTesting(), before);
}

// A program that daemonizes: the launched process forks, exits, and its child runs on from the bundle
// without an exec. Once the launched one has ended, the next look finds the child.
TEST_F(ExecWatchTest, TheChildOfALaunchedProcessThatDaemonizesIsFound) {
    settle();
    std::optional<pid_t> parent = launch({"--daemonize"});
    ASSERT_TRUE(parent.has_value());
    ASSERT_TRUE(waitUntil([&] { return processState(*parent).value_or('Z') == 'Z'; }));
    std::vector<pid_t> children;
    ASSERT_TRUE(waitUntil([&] { return !(children = holdProcessesRunning(bundle.executable)).empty(); }));
    EXPECT_EQ(listed(), children);
}

// fanotify reports an exec when it opens the file; /proc shows the new executable only once the
// process's other threads have ended (here one inside a long munmap). A look in between finds nothing
// there yet, and the looks after it scan until the exec is done.
TEST_F(ExecWatchTest, AnExecStillUnderWayWhenTheWatchLooksIsFoundOnceItIsDone) {
    settle();
    const std::string outside = std::filesystem::canonical(helperProgram()).string();
    const std::filesystem::path said = directory.path() / "exec-in-gap.out";
    ChildProcess execing(helperProgram(), {"--exec-in-gap", "1024", bundle.executable.string()}, said);
    const auto executable = [&] {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(execing.pid()) + "/exe", error)
            .string();
    };
    const auto hasSaid = [&](const std::string& wanted) {
        std::ifstream in(said);
        for (std::string word; in >> word;) {
            if (word == wanted) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(waitUntil([&] { return hasSaid("ready"); }));
    ASSERT_EQ(::kill(execing.pid(), SIGUSR1), 0);
    ASSERT_TRUE(waitUntil([&] { return hasSaid("exec"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the exec's open is long done
    EXPECT_TRUE(lookScans());
    if (executable() != outside) {
        GTEST_SKIP() << "the exec ended before the look: nothing was under way";
    }
    ASSERT_TRUE(
        waitUntil([&] { return executable() == std::filesystem::canonical(bundle.executable).string(); }));
    EXPECT_EQ(listed(), std::vector<pid_t>{execing.pid()});
}

// On a system whose execs raise no event for the watch, a launch that saw no event of its own exec
// switches the watch off: a program started from the bundle afterwards by someone else is found.
TEST_F(ExecWatchTest, ALaunchWhoseExecRaisedNoEventSwitchesTheWatchOff) {
    settle();
    platform::linux_detail::execEventsDroppedForTesting = true;
    std::optional<pid_t> started = launch({"--print-bundle"});
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(waitUntil([&] { return processState(*started).value_or('Z') == 'Z'; }));
    EXPECT_TRUE(listed().empty());
    outwaitTheSettling();
    EXPECT_TRUE(listed().empty());
    ChildProcess foreign(bundle.executable);
    EXPECT_EQ(listed(), std::vector<pid_t>{foreign.pid()});
    platform::linux_detail::execEventsDroppedForTesting = false;
}

// Someone else starts the bundle while a launch is under way: of the two execs the launch sees, neither
// is taken for its own, and the next look finds the other one.
const char* foreignExecutable = nullptr;
void startForeignAndWaitForItsExec(pid_t) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return;
    }
    const pid_t foreign = ::fork();
    if (foreign == 0) {
        ::execl(foreignExecutable, foreignExecutable, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(ends[1]);
    char byte = 0;
    while (foreign > 0 && ::read(ends[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ends[0]);
}

TEST_F(ExecWatchTest, AForeignExecDuringALaunchIsFoundAtTheNextLook) {
    settle();
    const std::string executable = bundle.executable.string();
    foreignExecutable = executable.c_str();
    platform::linux_detail::afterProgramForkedForTesting = startForeignAndWaitForItsExec;
    std::optional<pid_t> started = launch({});
    platform::linux_detail::afterProgramForkedForTesting = nullptr;
    ASSERT_TRUE(started.has_value());
    std::vector<pid_t> running = holdProcessesRunning(bundle.executable);
    ASSERT_EQ(running.size(), 2u) << "the launched program and the foreign one";
    EXPECT_EQ(listed().size(), 2u);
}

// A bundle with more executables than the watch marks (65): the watch is not used, so the last one,
// started after two empty looks, is found.
TEST_F(ExecWatchTest, ABundleWithMoreExecutablesThanTheWatchMarksIsScannedEveryLook) {
    const std::filesystem::path executables = bundle.executable.parent_path();
    for (int file = 0; file < 64; ++file) {
        std::ofstream(executables / ("tool-" + std::to_string(file))) << "#!/bin/sh\n";
    }
    // The last one in the directory's order, the one a watch that stops at 64 would leave out, becomes
    // a copy of the helper in place (same entry, same order).
    std::string last;
    {
        std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(executables.c_str()), ::closedir);
        ASSERT_TRUE(entries);
        while (dirent* entry = ::readdir(entries.get())) {
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") {
                last = entry->d_name;
            }
        }
    }
    if (last != "helper") {
        std::ifstream in(helperProgram(), std::ios::binary);
        std::ofstream out(executables / last, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
    }
    std::filesystem::permissions(executables / last, std::filesystem::perms(0755));
    settle();
    ChildProcess child(executables / last);
    EXPECT_EQ(listed(), std::vector<pid_t>{child.pid()});
}

// The watch holds one descriptor for the life of the process, whatever it is asked about, and never
// passes it to a program it starts or blocks a read on it.
TEST_F(ExecWatchTest, OneDescriptorCloseOnExecAndNonblocking) {
    ScratchBundle other = makeBundle(directory.path(), "Other", bundle.identifier);
    for (int look = 0; look < 3; ++look) {
        (void)RunningApplication::runningApplications(bundle.identifier, location).all();
        (void)RunningApplication::runningApplications(bundle.identifier, other.location).all();
    }
    int watches = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error || target.native().find("fanotify") == std::string::npos) {
            continue;
        }
        ++watches;
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = fcntl(fd, F_GETFL);
        EXPECT_NE(flags & O_NONBLOCK, 0);
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(watches, 1);
}

} // namespace
