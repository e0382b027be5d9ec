// platform::Task on Linux against real child processes.
//
// Where a test must see exactly what a child received (argv[0] included, which a script's interpreter
// would replace), it runs this test program itself through a link: started with
// KIV_TASK_TEST_RECORD in its environment, the program records its command line and surroundings
// and exits before any test runs.

#include "platform/Task.hpp"

#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* recordVariable = "KIV_TASK_TEST_RECORD";

// ---- The recording child ----

std::string identityOf(int descriptor) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) {
        return "closed";
    }
    return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

// A signal set of /proc/self/status ("SigBlk", "SigIgn"), in its hexadecimal form.
std::string signalSet(const std::string& field) {
    std::ifstream statusFile("/proc/self/status");
    std::string line;
    const std::string prefix = field + ":";
    while (std::getline(statusFile, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", prefix.size()));
        }
    }
    return "unknown";
}

// <record> receives the command line exactly as /proc holds it (NUL-terminated arguments);
// <record>.facts one "key=value" line per inherited property.
[[noreturn]] void recordAndExit(const char* record) {
    std::ifstream commandLine("/proc/self/cmdline", std::ios::binary);
    std::ofstream(record, std::ios::binary) << commandLine.rdbuf();
    std::error_code error;
    const auto workingDirectory = std::filesystem::current_path(error);
    std::ofstream facts(std::string(record) + ".facts");
    facts << "cwd=" << workingDirectory.string() << "\n"
          << "stdin=" << identityOf(STDIN_FILENO) << "\n"
          << "stdout=" << identityOf(STDOUT_FILENO) << "\n"
          << "stderr=" << identityOf(STDERR_FILENO) << "\n"
          << "sigblk=" << signalSet("SigBlk") << "\n"
          << "sigign=" << signalSet("SigIgn") << "\n";
    facts.close();
    std::_Exit(facts ? 0 : 1);
}

[[maybe_unused]] const bool recorderChecked = [] {
    if (const char* record = std::getenv(recordVariable)) {
        recordAndExit(record);
    }
    return true;
}();

// ---- Helpers ----

using testsupport::readWhole;
using testsupport::splitAtNul;

std::map<std::string, std::string> readFacts(const std::filesystem::path& path) {
    std::map<std::string, std::string> facts;
    std::istringstream lines(readWhole(path));
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return facts;
}

void writeFile(const std::filesystem::path& path, const std::string& contents,
               std::filesystem::perms permissions) {
    std::ofstream(path, std::ios::binary) << contents;
    std::filesystem::permissions(path, permissions);
}

// True when the calling process has a child that has ended and not been reaped. WNOWAIT leaves it
// for its owner.
bool hasUnreapedChild() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

class TaskTest : public ::testing::Test {
  protected:
    // A link to this test program, at `name` inside a folder whose path holds spaces and non-ASCII
    // letters.
    std::filesystem::path linkToSelf(const std::string& name) {
        const auto folder = scratch.path() / "Für Kiv — a folder" / "Ünïcødé ☃";
        std::filesystem::create_directories(folder);
        const auto link = folder / name;
        std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), link);
        return link;
    }

    testsupport::ScratchDirectory scratch{"kiv-task-test"};
};

// ---- How children end ----

struct EndCase {
    const char* name;
    const char* script;
    int expectedStatus;
};

void PrintTo(const EndCase& row, std::ostream* out) {
    *out << row.name;
}

class TaskEndTest : public TaskTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(TaskEndTest, WaitReportsHowTheChildEnded) {
    platform::Task task;
    task.setExecutableURL("/bin/sh");
    task.setArguments({"-c", GetParam().script});

    ASSERT_TRUE(task.run());
    EXPECT_GT(task.processIdentifier(), 0);
    EXPECT_FALSE(task.terminationStatus()) << "nothing known before the wait";
    task.waitUntilExit();
    EXPECT_EQ(task.terminationStatus(), GetParam().expectedStatus);
    EXPECT_FALSE(hasUnreapedChild());

    task.waitUntilExit(); // a second wait returns at once and keeps the status
    EXPECT_EQ(task.terminationStatus(), GetParam().expectedStatus);
}

INSTANTIATE_TEST_SUITE_P(Ends, TaskEndTest,
                         ::testing::Values(EndCase{"exitsZero", "exit 0", 0},
                                           EndCase{"exitsNonZero", "exit 7", 7},
                                           EndCase{"killedBySigkill", "kill -KILL $$", SIGKILL},
                                           EndCase{"killedBySigterm", "kill -TERM $$", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Children that cannot be started ----

struct FailedStartCase {
    const char* name;
    // Builds the executable inside the scratch folder and returns its path.
    std::filesystem::path (*prepare)(const std::filesystem::path& scratch);
};

void PrintTo(const FailedStartCase& row, std::ostream* out) {
    *out << row.name;
}

class TaskFailedStartTest : public TaskTest, public ::testing::WithParamInterface<FailedStartCase> {};

TEST_P(TaskFailedStartTest, RunReportsFalseAndLeavesNothingToWaitFor) {
    platform::Task task;
    task.setExecutableURL(GetParam().prepare(scratch.path()));
    task.setArguments({"--uninstall"});

    EXPECT_FALSE(task.run());
    EXPECT_EQ(task.processIdentifier(), 0);
    EXPECT_FALSE(hasUnreapedChild()) << "the failed exec left a zombie behind";
    task.waitUntilExit(); // returns at once: there is no child
    EXPECT_FALSE(task.terminationStatus());
}

INSTANTIATE_TEST_SUITE_P(
    Refused, TaskFailedStartTest,
    ::testing::Values(
        FailedStartCase{"missingFile", [](const std::filesystem::path& scratch) { return scratch / "Kiv"; }},
        FailedStartCase{
            "missingFolder",
            [](const std::filesystem::path& scratch) { return scratch / "Kiv.app/Contents/MacOS/Kiv"; }},
        FailedStartCase{"noExecutePermission",
                        [](const std::filesystem::path& scratch) {
                            const auto path = scratch / "Kiv";
                            writeFile(path, "#!/bin/sh\nexit 0\n",
                                      std::filesystem::perms::owner_read |
                                          std::filesystem::perms::owner_write);
                            return path;
                        }},
        FailedStartCase{"notAnExecutableFormat",
                        [](const std::filesystem::path& scratch) {
                            // Executable bits but neither a binary nor a "#!" script: no shell
                            // steps in to interpret it.
                            const auto path = scratch / "Kiv";
                            writeFile(path, "exit 0\n", std::filesystem::perms::owner_all);
                            return path;
                        }},
        FailedStartCase{"directory", [](const std::filesystem::path& scratch) { return scratch; }},
        FailedStartCase{"emptyPath", [](const std::filesystem::path&) { return std::filesystem::path(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What the child receives ----

// Sets an environment variable for the life of the object.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::string& value) : name_(name) {
        setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable() { unsetenv(name_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* name_;
};

TEST_F(TaskTest, ChildGetsItsPathAsArgvZeroAndTheArgumentsUnchanged) {
    const auto executable = linkToSelf("Kiv with spaces ü");
    const auto record = scratch.path() / "record";
    // Shell metacharacters, quoting, globs, empty and multi-line arguments: with no shell in between,
    // every one arrives byte for byte.
    const std::vector<std::string> arguments = {"--uninstall",         "",  "two words", "Grüße ☃", "$HOME",
                                                "'single' \"double\"", "*", "a\nb",      "; exit 3"};

    platform::Task task;
    task.setExecutableURL(executable);
    task.setArguments(arguments);
    {
        const ScopedVariable trigger(recordVariable, record.string());
        ASSERT_TRUE(task.run());
    }
    task.waitUntilExit();
    ASSERT_EQ(task.terminationStatus(), 0);

    std::vector<std::string> expected = {executable.string()};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(splitAtNul(readWhole(record)), expected);
}

TEST_F(TaskTest, ChildInheritsEnvironmentWorkingDirectoryAndStandardStreams) {
    const auto executable = linkToSelf("Kiv");
    const auto record = scratch.path() / "record";
    const auto workingDirectory = scratch.path() / "cwd with space ä";
    std::filesystem::create_directories(workingDirectory);
    const auto previousDirectory = std::filesystem::current_path();

    platform::Task task;
    task.setExecutableURL(executable);
    {
        // The recorder runs only when the variable reaches it: the environment is the caller's.
        const ScopedVariable trigger(recordVariable, record.string());
        std::filesystem::current_path(workingDirectory);
        const bool started = task.run();
        std::filesystem::current_path(previousDirectory);
        ASSERT_TRUE(started);
    }
    task.waitUntilExit();
    ASSERT_EQ(task.terminationStatus(), 0);

    auto facts = readFacts(record.string() + ".facts");
    EXPECT_EQ(facts["cwd"], workingDirectory.string());
    EXPECT_EQ(facts["stdin"], identityOf(STDIN_FILENO));
    EXPECT_EQ(facts["stdout"], identityOf(STDOUT_FILENO));
    EXPECT_EQ(facts["stderr"], identityOf(STDERR_FILENO));
}

// Sets `signal` to `handler` for the life of the object.
class ScopedDisposition {
  public:
    ScopedDisposition(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        installed_ = sigaction(signal, &action, &previous_) == 0;
    }
    ~ScopedDisposition() {
        if (installed_) {
            sigaction(signal_, &previous_, nullptr);
        }
    }
    ScopedDisposition(const ScopedDisposition&) = delete;
    ScopedDisposition& operator=(const ScopedDisposition&) = delete;
    bool installed() const { return installed_; }

  private:
    int signal_;
    struct sigaction previous_ {};
    bool installed_ = false;
};

// A launcher started from a shell or a desktop that ignores SIGINT inherits that, and a mask is an
// accident of the calling thread; neither may reach the child, which exec would otherwise keep.
TEST_F(TaskTest, ChildStartsWithDefaultDispositionsAndNoBlockedSignalsWhateverTheCallerHas) {
    const auto executable = linkToSelf("Kiv");
    const auto record = scratch.path() / "record";

    const ScopedDisposition ignoreInterrupt(SIGINT, SIG_IGN);
    const ScopedDisposition ignoreQuit(SIGQUIT, SIG_IGN);
    const ScopedDisposition ignoreHangUp(SIGHUP, SIG_IGN);
    ASSERT_TRUE(ignoreInterrupt.installed() && ignoreQuit.installed() && ignoreHangUp.installed());
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGCHLD);
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    platform::Task task;
    task.setExecutableURL(executable);
    bool started = false;
    {
        const ScopedVariable trigger(recordVariable, record.string());
        started = task.run();
    }
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
    ASSERT_TRUE(started);
    task.waitUntilExit();
    ASSERT_EQ(task.terminationStatus(), 0);

    auto facts = readFacts(record.string() + ".facts");
    EXPECT_EQ(facts["sigblk"], "0000000000000000");
    // The signals between 31 and SIGRTMIN belong to the C library (glibc's cancellation and set-id
    // signals): its posix_spawn leaves them ignored in every child, and the C library of the program
    // started installs its own handlers for them when it needs them. Every signal a program can use
    // must be at its default.
    std::uint64_t ignored = std::stoull(facts["sigign"], nullptr, 16);
    for (int signal = 32; signal < SIGRTMIN; ++signal) {
        ignored &= ~(std::uint64_t{1} << (signal - 1));
    }
    EXPECT_EQ(ignored, 0u) << "SigIgn " << facts["sigign"];
}

// ---- Waiting ----

TEST_F(TaskTest, WaitReturnsOnlyAfterTheChildHasFinished) {
    const auto marker = scratch.path() / "finished";
    platform::Task task;
    task.setExecutableURL("/bin/sh");
    task.setArguments({"-c", "sleep 1; : > \"$0\"", marker.string()});

    ASSERT_TRUE(task.run());
    task.waitUntilExit();

    EXPECT_TRUE(std::filesystem::exists(marker)) << "the wait returned before the child's last step";
    EXPECT_EQ(task.terminationStatus(), 0);
}

extern "C" void ignoreAlarm(int) {}

TEST_F(TaskTest, WaitKeepsWaitingThroughInterruptingSignals) {
    const auto marker = scratch.path() / "finished";
    // A handler installed without SA_RESTART makes every alarm interrupt waitpid with EINTR.
    struct sigaction action {};
    action.sa_handler = ignoreAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction previousAction {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previousAction), 0);
    const itimerval every50ms{{0, 50'000}, {0, 50'000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every50ms, nullptr), 0);

    platform::Task task;
    task.setExecutableURL("/bin/sh");
    task.setArguments({"-c", "sleep 1; : > \"$0\"; exit 4", marker.string()});
    const bool started = task.run();
    if (started) {
        task.waitUntilExit();
    }

    const itimerval off{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &off, nullptr), 0);
    ASSERT_EQ(sigaction(SIGALRM, &previousAction, nullptr), 0);
    ASSERT_TRUE(started);
    EXPECT_EQ(task.terminationStatus(), 4) << "an interrupted wait gave up";
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(TaskTest, DestroyingAStartedTaskReapsTheChild) {
    const auto marker = scratch.path() / "finished";
    int child = 0;
    {
        platform::Task task;
        task.setExecutableURL("/bin/sh");
        task.setArguments({"-c", "sleep 0.2; : > \"$0\"", marker.string()});
        ASSERT_TRUE(task.run());
        child = task.processIdentifier();
    }
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the destructor did not wait for the child";
    errno = 0;
    EXPECT_EQ(waitpid(static_cast<pid_t>(child), nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the child was left as a zombie";
}

TEST_F(TaskTest, ATaskStartsOneChildOnly) {
    platform::Task task;
    task.setExecutableURL("/bin/sh");
    task.setArguments({"-c", "exit 5"});
    ASSERT_TRUE(task.run());
    const int first = task.processIdentifier();

    EXPECT_FALSE(task.run());
    EXPECT_EQ(task.processIdentifier(), first);
    task.waitUntilExit();
    EXPECT_EQ(task.terminationStatus(), 5);
}

} // namespace
