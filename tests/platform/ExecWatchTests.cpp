// The exec watch behind a listing for one bundle location and behind a launch's "already running
// here?" check, on real processes: once a scan has found nothing there, looks read no process table
// until a program starts from the bundle, whichever way it is started (its own path, a hard link, a
// replaced file), and a launch's own exec does not count as such a start.

#include "platform/RunningApplication.hpp"
#include "platform/Workspace.hpp"
#include "platform/linux/ProcFs.hpp"
#include "tests/platform/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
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

    TemporaryDirectory directory;
    ScratchBundle bundle;
    std::filesystem::path location;
};

TEST_F(ExecWatchTest, NothingStartedSinceAnEmptyScanMeansNoScanAndAnyExecMeansOne) {
    settle();
    EXPECT_FALSE(lookScans());
    EXPECT_FALSE(lookScans());

    // Started by its own path: found, and once it has ended one scan confirms that nothing is left.
    auto child = std::make_unique<ChildProcess>(bundle.executable);
    EXPECT_EQ(listed(), std::vector<pid_t>{child->pid()});
    child.reset();
    EXPECT_TRUE(lookScans());
    EXPECT_FALSE(lookScans());

    // Through a hard link elsewhere: the same file was exec'd, so the next look scans (and finds
    // nothing, since the process does not run from the bundle's location).
    const std::filesystem::path link = directory.path() / "hard-link";
    ASSERT_EQ(::link(bundle.executable.c_str(), link.c_str()), 0);
    ChildProcess throughLink(link);
    EXPECT_TRUE(lookScans());
    EXPECT_FALSE(lookScans());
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
// listings between them read the process table, and a program that someone else starts meanwhile is
// still found.
TEST_F(ExecWatchTest, LaunchesThatEndAtOnceCostNoScanAndAForeignStartIsStillSeen) {
    settle();
    const auto launch = [&] {
        auto promise = std::make_shared<std::promise<std::optional<pid_t>>>();
        std::future<std::optional<pid_t>> result = promise->get_future();
        platform::OpenConfiguration configuration;
        configuration.arguments = {"--print-bundle"}; // standard input is /dev/null: it exits at once
        platform::Workspace::shared().openApplication(
            bundle.location, configuration,
            [promise](std::optional<RunningApplication> application, std::error_code) {
                promise->set_value(application ? std::optional<pid_t>(application->processIdentifier())
                                               : std::nullopt);
            });
        EXPECT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        return result.get();
    };

    const std::uint64_t before = processTableReadsForTesting();
    for (int round = 0; round < 3; ++round) {
        std::optional<pid_t> started = launch();
        ASSERT_TRUE(started.has_value());
        ASSERT_TRUE(waitUntil([&] { return processState(*started).value_or('Z') == 'Z'; }));
        EXPECT_TRUE(listed().empty());
    }
    EXPECT_EQ(processTableReadsForTesting(), before);

    ChildProcess foreign(bundle.executable);
    EXPECT_EQ(listed(), std::vector<pid_t>{foreign.pid()});
    EXPECT_NE(processTableReadsForTesting(), before);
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
