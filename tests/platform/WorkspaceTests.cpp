// Workspace::openApplication against real processes: what the started program sees (arguments,
// environment, standard streams, working directory, session, parent), what the caller keeps (no child,
// no zombie, no descriptor, no thread) and how the completion is called.

#include "platform/RunningApplication.hpp"
#include "platform/Workspace.hpp"
#include "platform/linux/LaunchSeam.hpp"
#include "platform/linux/ProcFs.hpp"
#include "tests/platform/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::OpenConfiguration;
using platform::RunningApplication;
using platform::Workspace;
using namespace platformtest;

// What one completion was called with, and how often.
struct Outcome {
    std::mutex mutex;
    std::condition_variable called;
    int calls = 0;
    std::optional<RunningApplication> application;
    std::error_code error;
    std::thread::id thread;
};

std::shared_ptr<Outcome> open(const std::filesystem::path& bundle, std::vector<std::string> arguments = {}) {
    auto outcome = std::make_shared<Outcome>();
    OpenConfiguration configuration;
    configuration.activates = false;
    configuration.arguments = std::move(arguments);
    Workspace::shared().openApplication(
        bundle, configuration,
        [outcome](std::optional<RunningApplication> application, std::error_code error) {
            std::lock_guard lock(outcome->mutex);
            ++outcome->calls;
            outcome->application = std::move(application);
            outcome->error = error;
            outcome->thread = std::this_thread::get_id();
            outcome->called.notify_all();
        });
    return outcome;
}

bool waitForCompletion(Outcome& outcome) {
    std::unique_lock lock(outcome.mutex);
    return outcome.called.wait_for(lock, std::chrono::seconds(30), [&] { return outcome.calls > 0; });
}

std::string linkTarget(const std::string& path) {
    return platform::linux_detail::readSymbolicLink(path.c_str()).value_or("<unreadable>");
}

// No child of the test process exists, running or zombie: the launch's intermediate was reaped.
bool hasNoChildren() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

class WorkspaceTest : public ::testing::Test {
  protected:
    // Opens and waits; every process the completion reports is killed at the end of the test.
    std::shared_ptr<Outcome> openAndWait(const std::filesystem::path& bundle,
                                         std::vector<std::string> arguments = {}) {
        std::shared_ptr<Outcome> outcome = open(bundle, std::move(arguments));
        EXPECT_TRUE(waitForCompletion(*outcome)) << "no completion within 30 s";
        adopt(*outcome);
        return outcome;
    }

    void adopt(Outcome& outcome) {
        std::lock_guard lock(outcome.mutex);
        if (outcome.application) {
            started.push_back(std::make_unique<ForeignProcess>(outcome.application->processIdentifier()));
        }
    }

    TemporaryDirectory directory;
    std::vector<std::unique_ptr<ForeignProcess>> started;
};

TEST_F(WorkspaceTest, StartsTheBundleDetachedWithExactlyTheConfiguredArguments) {
    ScratchBundle bundle = makeBundle(directory.path(), "Started", uniqueIdentifier("started"),
                                      PlistFormat::binary, "Started Helper");
    ASSERT_EQ(setenv("KIV_PLATFORM_TEST_MARK", "inherited", 1), 0);
    std::vector<std::string> arguments{"--background", "two words", "", "ünïcödé"};

    std::shared_ptr<Outcome> outcome = openAndWait(bundle.location, arguments);
    ASSERT_EQ(unsetenv("KIV_PLATFORM_TEST_MARK"), 0);

    ASSERT_EQ(outcome->calls, 1);
    ASSERT_TRUE(outcome->application.has_value()) << outcome->error.message();
    EXPECT_FALSE(outcome->error);
    EXPECT_NE(outcome->thread, std::this_thread::get_id());
    pid_t pid = outcome->application->processIdentifier();
    EXPECT_EQ(*outcome->application->bundleURL(), std::filesystem::weakly_canonical(bundle.location));

    std::vector<std::string> expected{bundle.executable.string()};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(commandLineOf(pid), expected);
    EXPECT_NE(statusField(pid, "PPid"), std::to_string(getpid())) << "the program is a child of the caller";
    EXPECT_TRUE(hasNoChildren()) << "the caller kept a child or a zombie";
    EXPECT_EQ(getsid(pid), pid) << "the program does not lead a session of its own";
    for (int stream = 0; stream <= 2; ++stream) {
        EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(stream)), "/dev/null")
            << "stream " << stream;
    }
    EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/cwd"), "/");
    // Only the three streams stay open in the program: none of the caller's descriptors leaked over.
    // (While the dynamic loader maps the program's libraries it briefly holds one more.)
    auto descriptors = [pid] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            ++count;
        }
        return count;
    };
    EXPECT_TRUE(waitUntil([&] { return descriptors() == 3; })) << descriptors() << " descriptors open";
    // The launching thread blocks every signal; the program starts with none blocked or ignored.
    EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000000000");

    std::ifstream environ("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry;
    bool marked = false;
    while (std::getline(environ, entry, '\0')) {
        marked = marked || entry == "KIV_PLATFORM_TEST_MARK=inherited";
    }
    EXPECT_TRUE(marked) << "the caller's environment was not passed on";

    // The scan finds it as the same application, and the handle from the completion can kill it.
    std::vector<RunningApplication> listed = RunningApplication::runningApplications(bundle.identifier).all();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.front().processIdentifier(), pid);
    EXPECT_TRUE(outcome->application->forceTerminate());
    EXPECT_TRUE(
        waitUntil([&] { return RunningApplication::runningApplications(bundle.identifier).all().empty(); }));
}

TEST_F(WorkspaceTest, ARunningInstanceFromThatLocationIsHandedBackInsteadOfStartingAnother) {
    ScratchBundle bundle = makeBundle(directory.path(), "Single", uniqueIdentifier("single"));
    std::shared_ptr<Outcome> first = openAndWait(bundle.location);
    ASSERT_TRUE(first->application.has_value()) << first->error.message();
    pid_t pid = first->application->processIdentifier();

    // The same location, spelled three ways.
    std::filesystem::path link = directory.path() / "Link.app";
    std::filesystem::create_directory_symlink(bundle.location, link);
    for (const std::filesystem::path& spelling :
         {bundle.location, directory.path() / "." / "sub" / ".." / "Single.app" / "", link}) {
        std::shared_ptr<Outcome> again = openAndWait(spelling, {"--background"});
        ASSERT_TRUE(again->application.has_value()) << spelling << ": " << again->error.message();
        EXPECT_EQ(again->application->processIdentifier(), pid) << spelling;
    }
    EXPECT_EQ(RunningApplication::runningApplications(bundle.identifier).all().size(), 1u);
}

// A bundle whose Info.plist names no identifier is still one bundle at one location: an open while an
// instance runs from there starts nothing, whether the instance was started by the workspace or not.
struct UnnamedBundle {
    const char* name;
    const char* identifierEntry; // the CFBundleIdentifier lines of the Info.plist, if any
};
void PrintTo(const UnnamedBundle& bundle, std::ostream* out) {
    *out << bundle.name;
}

class WorkspaceUnnamedBundleTest : public WorkspaceTest,
                                   public ::testing::WithParamInterface<UnnamedBundle> {};

TEST_P(WorkspaceUnnamedBundleTest, AnOpenWhileAnInstanceRunsFromThereStartsNothing) {
    ScratchBundle bundle = makeBundle(directory.path(), "Unnamed", uniqueIdentifier("unnamed"));
    std::ofstream(bundle.location / "Contents" / "Info.plist", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << GetParam().identifierEntry
        << "\t<key>CFBundleExecutable</key>\n\t<string>helper</string>\n</dict>\n</plist>\n";

    // Started by the workspace: the opens after it are handed that instance.
    std::shared_ptr<Outcome> first = openAndWait(bundle.location);
    ASSERT_TRUE(first->application.has_value()) << first->error.message();
    pid_t launched = first->application->processIdentifier();
    for (int i = 0; i < 3; ++i) {
        std::shared_ptr<Outcome> again = openAndWait(bundle.location, {"--background"});
        ASSERT_TRUE(again->application.has_value()) << again->error.message();
        EXPECT_EQ(again->application->processIdentifier(), launched) << "open " << i << " started another";
    }
    started.clear(); // killed and waited for

    // Started from outside, by running its executable: found by a scan.
    ChildProcess outside(bundle.executable); // returns once the exec has happened
    std::shared_ptr<Outcome> opened = openAndWait(bundle.location, {"--background"});
    ASSERT_TRUE(opened->application.has_value()) << opened->error.message();
    EXPECT_EQ(opened->application->processIdentifier(), outside.pid());
    EXPECT_EQ(*opened->application->bundleURL(), std::filesystem::weakly_canonical(bundle.location));
}

INSTANTIATE_TEST_SUITE_P(
    InfoPlists, WorkspaceUnnamedBundleTest,
    ::testing::Values(UnnamedBundle{"emptyIdentifier",
                                    "\t<key>CFBundleIdentifier</key>\n\t<string></string>\n"},
                      UnnamedBundle{"noIdentifierKey", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkspaceTest, AnInstanceFromAnotherLocationDoesNotCount) {
    std::string identifier = uniqueIdentifier("elsewhere");
    ScratchBundle wanted = makeBundle(directory.path(), "Wanted", identifier);
    std::filesystem::create_directory(directory.path() / "copy");
    ScratchBundle copy = makeBundle(directory.path() / "copy", "Wanted", identifier);
    ChildProcess elsewhere(copy.executable);

    std::shared_ptr<Outcome> outcome = openAndWait(wanted.location);
    ASSERT_TRUE(outcome->application.has_value()) << outcome->error.message();
    EXPECT_NE(outcome->application->processIdentifier(), elsewhere.pid());
    EXPECT_EQ(RunningApplication::runningApplications(identifier).all().size(), 2u);
}

TEST_F(WorkspaceTest, ARelativeLocationIsTakenFromTheCallersWorkingDirectory) {
    ScratchBundle bundle = makeBundle(directory.path(), "Relative", uniqueIdentifier("relative"));
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory.path());
    std::shared_ptr<Outcome> outcome = open("Relative.app");
    std::filesystem::current_path(previous); // before the launch has necessarily happened
    ASSERT_TRUE(waitForCompletion(*outcome));
    adopt(*outcome);

    ASSERT_TRUE(outcome->application.has_value()) << outcome->error.message();
    std::vector<std::string> arguments = commandLineOf(outcome->application->processIdentifier());
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(std::filesystem::weakly_canonical(arguments.front()),
              std::filesystem::weakly_canonical(bundle.executable));
}

struct BrokenBundle {
    const char* name;
    std::function<void(const ScratchBundle&)> breakIt;
    std::errc expected;
};
void PrintTo(const BrokenBundle& bundle, std::ostream* out) {
    *out << bundle.name;
}

class WorkspaceFailureTest : public WorkspaceTest, public ::testing::WithParamInterface<BrokenBundle> {};

TEST_P(WorkspaceFailureTest, AFailedStartReportsAnErrorAndLeavesNothingBehind) {
    ScratchBundle bundle = makeBundle(directory.path(), "Broken", uniqueIdentifier("broken"));
    GetParam().breakIt(bundle);

    std::shared_ptr<Outcome> outcome = openAndWait(bundle.location, {"--background"});

    EXPECT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->application.has_value());
    EXPECT_TRUE(outcome->error == GetParam().expected) << outcome->error.message();
    EXPECT_NE(outcome->thread, std::this_thread::get_id());
    EXPECT_TRUE(hasNoChildren());
    EXPECT_TRUE(RunningApplication::runningApplications(bundle.identifier).all().empty());
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Bundles, WorkspaceFailureTest,
    ::testing::Values(
        BrokenBundle{"missingExecutable",
                     [](const ScratchBundle& bundle) { std::filesystem::remove(bundle.executable); },
                     std::errc::no_such_file_or_directory},
        BrokenBundle{"notExecutable",
                     [](const ScratchBundle& bundle) {
                         std::filesystem::permissions(bundle.executable,
                                                      std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
                     },
                     std::errc::permission_denied},
        BrokenBundle{"missingInfoPlist",
                     [](const ScratchBundle& bundle) {
                         std::filesystem::remove(bundle.location / "Contents" / "Info.plist");
                     },
                     std::errc::no_such_file_or_directory},
        BrokenBundle{"infoPlistIsNoPropertyList",
                     [](const ScratchBundle& bundle) {
                         writeFile(bundle.location / "Contents" / "Info.plist", "not a property list\n");
                     },
                     std::errc::executable_format_error},
        BrokenBundle{"noExecutableKey",
                     [](const ScratchBundle& bundle) {
                         writeInfoPlist(bundle.location, bundle.identifier, "", PlistFormat::xml);
                     },
                     std::errc::executable_format_error},
        BrokenBundle{"executableKeyLeavesTheBundle",
                     [](const ScratchBundle& bundle) {
                         writeInfoPlist(bundle.location, bundle.identifier, "../../../helper",
                                        PlistFormat::xml);
                         std::filesystem::copy_file(helperProgram(),
                                                    bundle.location.parent_path() / "helper");
                     },
                     std::errc::executable_format_error}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkspaceTest, EveryCompletionIsCalledExactlyOnceOnAnotherThread) {
    ScratchBundle good = makeBundle(directory.path(), "Good", uniqueIdentifier("good"));
    ScratchBundle broken = makeBundle(directory.path(), "Broken", uniqueIdentifier("broken"));
    std::filesystem::remove(broken.executable);

    // Queued back to back without waiting: successes, a repeat of a running bundle, failures.
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int i = 0; i < 3; ++i) {
        outcomes.push_back(open(good.location));
        outcomes.push_back(open(broken.location));
    }
    for (const std::shared_ptr<Outcome>& outcome : outcomes) {
        ASSERT_TRUE(waitForCompletion(*outcome));
        adopt(*outcome);
    }
    // Launches run one after another, so a second call of any earlier completion would have come
    // before this one's first.
    std::shared_ptr<Outcome> fence = openAndWait(broken.location);

    std::optional<pid_t> goodPid;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        Outcome& outcome = *outcomes[i];
        std::lock_guard lock(outcome.mutex);
        EXPECT_EQ(outcome.calls, 1) << "completion " << i;
        EXPECT_NE(outcome.thread, std::this_thread::get_id()) << "completion " << i;
        if (i % 2 == 0) {
            ASSERT_TRUE(outcome.application.has_value()) << outcome.error.message();
            // Only the first started a process; the others were handed that one.
            if (!goodPid) {
                goodPid = outcome.application->processIdentifier();
            }
            EXPECT_EQ(outcome.application->processIdentifier(), *goodPid);
        } else {
            EXPECT_FALSE(outcome.application.has_value());
            EXPECT_TRUE(outcome.error);
        }
    }
}

TEST_F(WorkspaceTest, RepeatedLaunchesLeaveNoDescriptorThreadOrChildBehind) {
    ScratchBundle bundle = makeBundle(directory.path(), "Repeated", uniqueIdentifier("repeated"));
    auto launchAndKill = [&] {
        std::shared_ptr<Outcome> outcome = open(bundle.location, {"--background"});
        ASSERT_TRUE(waitForCompletion(*outcome));
        std::lock_guard lock(outcome->mutex);
        ASSERT_TRUE(outcome->application.has_value()) << outcome->error.message();
        {
            ForeignProcess process(outcome->application->processIdentifier()); // killed, waited for
        }
        outcome->application.reset(); // closes its pidfd
        ASSERT_TRUE(waitUntil(
            [&] { return RunningApplication::runningApplications(bundle.identifier).all().empty(); }));
    };
    launchAndKill(); // the first use starts the launch thread
    int descriptors = openDescriptorCount();
    int threads = threadCount();

    for (int i = 0; i < 5; ++i) {
        launchAndKill();
    }

    EXPECT_EQ(openDescriptorCount(), descriptors);
    EXPECT_EQ(threadCount(), threads);
    EXPECT_TRUE(hasNoChildren());
}

// ---- An intermediate that dies before it reports ----

// Where the intermediate tells the test which program it forked, right before it kills itself.
int forkedProgramWrite = -1;

// Runs in the intermediate, between fork and exec: async-signal-safe calls only.
void reportThenDie(pid_t program) {
    (void)::write(forkedProgramWrite, &program, sizeof program);
    (void)::kill(::getpid(), SIGKILL); // as the out-of-memory killer would
}

TEST_F(WorkspaceTest, AnIntermediateKilledBeforeItReportsFailsThatLaunchAndTheNextOneStarts) {
    ScratchBundle bundle = makeBundle(directory.path(), "Orphaned", uniqueIdentifier("orphaned"));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    forkedProgramWrite = ends[1];
    // The exec watch's one descriptor, held for the life of the process, is made by the first look.
    (void)RunningApplication::runningApplications(bundle.identifier, bundle.location).all();
    int descriptors = openDescriptorCount();

    platform::linux_detail::afterProgramForkedForTesting = reportThenDie;
    std::shared_ptr<Outcome> outcome = open(bundle.location, {"--background"});
    bool completed = waitForCompletion(*outcome);
    platform::linux_detail::afterProgramForkedForTesting = nullptr;
    ASSERT_TRUE(completed) << "the launch worker waits for a report that never comes";
    adopt(*outcome);

    EXPECT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->application.has_value());
    EXPECT_TRUE(outcome->error);
    EXPECT_TRUE(hasNoChildren()) << "the killed intermediate was not reaped";
    EXPECT_EQ(openDescriptorCount(), descriptors) << "the abandoned launch kept a pipe open";

    // The program was forked and waited for its go byte; with the worker's end of the go pipe closed
    // it must end without exec (the helper, once started, would wait until killed).
    pid_t program = 0;
    pollfd readable{ends[0], POLLIN, 0};
    ASSERT_EQ(poll(&readable, 1, 30'000), 1);
    ASSERT_EQ(read(ends[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
    close(ends[0]);
    close(ends[1]);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(waitUntil([&] {
        std::optional<char> state = processState(program);
        return !state || *state == 'Z';
    })) << "the orphaned program is still there";
    EXPECT_TRUE(RunningApplication::runningApplications(bundle.identifier).all().empty());

    // The worker goes on with the next launch.
    std::shared_ptr<Outcome> next = openAndWait(bundle.location, {"--background"});
    ASSERT_TRUE(next->application.has_value()) << next->error.message();
    EXPECT_EQ(commandLineOf(next->application->processIdentifier()).front(), bundle.executable.string());
}

} // namespace

// ---- No worker thread ----

namespace {

// Runs in a fresh process (the death-test child re-executes the test program), where no launch has
// started the worker yet. Exits 0 when every check holds; otherwise names the first that failed.
[[noreturn]] void openWithoutAWorkerThenWithOne() {
    sigset_t before;
    sigemptyset(&before);
    sigaddset(&before, SIGUSR2);
    (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);

    platform::linux_detail::refuseLaunchThreadForTesting = true;
    const std::thread::id caller = std::this_thread::get_id();
    bool returned = false;
    int calls = 0;
    bool duringOpen = false;
    bool onCaller = false;
    bool hadApplication = true;
    std::error_code error;
    platform::Workspace::shared().openApplication(
        "/nonexistent/Kiv.app", {},
        [&](std::optional<platform::RunningApplication> application, std::error_code e) {
            ++calls;
            duringOpen = !returned;
            onCaller = std::this_thread::get_id() == caller;
            hadApplication = application.has_value();
            error = e;
        });
    returned = true;
    platform::linux_detail::refuseLaunchThreadForTesting = false;
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "failed: %s\n", what);
        std::_Exit(1);
    };
    if (calls != 1 || !duringOpen || !onCaller) {
        fail("the completion runs once, on the caller's thread, before openApplication returns");
    }
    if (hadApplication || error != std::errc::resource_unavailable_try_again) {
        fail("the completion receives resource_unavailable_try_again and no application");
    }
    sigset_t after;
    (void)pthread_sigmask(SIG_SETMASK, nullptr, &after);
    if (sigismember(&after, SIGUSR2) != 1 || sigismember(&after, SIGTERM) != 0) {
        fail("the caller's signal mask is restored after the failed start");
    }

    // The failure left nothing half started: the next open starts the worker and completes there.
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    bool elsewhere = false;
    std::error_code second;
    platform::Workspace::shared().openApplication(
        "/nonexistent/Kiv.app", {}, [&](std::optional<platform::RunningApplication>, std::error_code e) {
            std::lock_guard lock(mutex);
            called = true;
            elsewhere = std::this_thread::get_id() != caller;
            second = e;
            done.notify_one();
        });
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(30), [&] { return called; })) {
        fail("a later open is completed by a worker");
    }
    if (!elsewhere || second != std::errc::no_such_file_or_directory) {
        fail("a later open is completed on the worker with the launch's own error");
    }
    lock.unlock();
    std::exit(0);
}

} // namespace

TEST(WorkspaceWithoutWorkerTest, TheCompletionRunsOnTheCallersThreadAndALaterOpenGetsAWorker) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(openWithoutAWorkerThenWithOne(), testing::ExitedWithCode(0), "");
}
