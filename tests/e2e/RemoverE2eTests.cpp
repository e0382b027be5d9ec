// Remove Kiv end to end: the installed bundle, copied into a scratch folder per case, with the embedded
// Kiv replaced by a small script that records what it was given and then ends in the case's way.
//
// The launcher runs with its standard streams on files and without a usable display, so a failed start
// shows its alert as two lines on standard error. On the paths where the child starts, DISPLAY names
// a display served by the test itself, which counts connections: the launcher must never open it.

#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string alertOnStandardError =
    "Couldn\u2019t open Remove Kiv\nDownload a fresh copy from kiv.io/remove and try again.\n";

using testsupport::readWhole;
using testsupport::splitAtNul;

// `text` as one single-quoted shell word.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// An X display number whose socket (in the abstract namespace, where Xlib looks first on Linux) is
// ours. It counts connections and either closes each at once, so a client that tries to open the
// display fails quickly instead of waiting for a server greeting, or keeps each open and never
// answers, as a frozen server or a stalled forwarded display does.
class ProbeDisplay {
  public:
    enum class Answer { closes, never };

    explicit ProbeDisplay(Answer answer = Answer::closes) : answer_(answer) {
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listener_ < 0) {
            return;
        }
        for (int candidate = 40000 + getpid() % 20000, tries = 0; tries < 100; ++candidate, ++tries) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string name = "/tmp/.X11-unix/X" + std::to_string(candidate);
            std::memcpy(address.sun_path + 1, name.data(), name.size()); // leading NUL: abstract
            const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
            if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
                listen(listener_, 16) == 0) {
                number_ = candidate;
                break;
            }
        }
        if (number_ >= 0) {
            acceptor_ = std::thread([this] { serve(); });
        }
    }
    ~ProbeDisplay() {
        stop_ = true;
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        for (const int connection : held_) {
            close(connection);
        }
        if (listener_ >= 0) {
            close(listener_);
        }
    }
    ProbeDisplay(const ProbeDisplay&) = delete;
    ProbeDisplay& operator=(const ProbeDisplay&) = delete;

    bool valid() const { return number_ >= 0; }
    std::string name() const { return ":" + std::to_string(number_); }
    int connections() const { return connections_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd entry{listener_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) {
                continue;
            }
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                ++connections_;
                if (answer_ == Answer::never) {
                    held_.push_back(connection); // read nothing, answer nothing, until the end
                } else {
                    close(connection);
                }
            }
        }
    }

    Answer answer_;
    int listener_ = -1;
    int number_ = -1;
    std::vector<int> held_; // the acceptor's, then the destructor's once it has joined
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
};

struct LauncherRun {
    std::optional<int> exitStatus; // absent when the launcher was killed by a signal or timed out
    std::string standardOutput;
    std::string standardError;
};

// Runs `executable` with `arguments` (after argv[0]), standard input on /dev/null, standard output
// and error on files in `scratch`, and the test's environment minus every display variable, plus
// DISPLAY=`display` when given. Gives up, killing it, after a generous deadline.
LauncherRun runLauncher(const fs::path& executable, const std::vector<std::string>& arguments,
                        const std::optional<std::string>& display, const fs::path& scratch) {
    const fs::path outPath = scratch / "launcher.stdout";
    const fs::path errPath = scratch / "launcher.stderr";

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("DISPLAY=", 0) != 0 && variable.rfind("WAYLAND_DISPLAY=", 0) != 0 &&
            variable.rfind("GDK_BACKEND=", 0) != 0) {
            environment.push_back(variable);
        }
    }
    // Keeps GTK from trying a Wayland compositor's default socket on a developer's desktop.
    environment.emplace_back("GDK_BACKEND=x11");
    if (display) {
        environment.push_back("DISPLAY=" + *display);
    }
    std::vector<char*> envp;
    for (auto& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> argumentStrings = {executable.string()};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argumentStrings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    LauncherRun run;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        ADD_FAILURE() << "posix_spawn_file_actions_init";
        return run;
    }
    const bool prepared =
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0 &&
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0;
    pid_t launcher = 0;
    const int spawned =
        prepared ? posix_spawn(&launcher, executable.c_str(), &actions, nullptr, argv.data(), envp.data())
                 : -1;
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "could not start " << executable << ": " << std::strerror(spawned);
        return run;
    }

    // Poll rather than block, so that a launcher that hangs fails the test instead of stalling it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    for (;;) {
        const pid_t waited = waitpid(launcher, &status, WNOHANG);
        if (waited == launcher) {
            break;
        }
        if (waited < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return run;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the launcher did not end within 60 s";
            kill(launcher, SIGKILL);
            while (waitpid(launcher, &status, 0) < 0 && errno == EINTR) {
            }
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        ADD_FAILURE() << "the launcher was killed by signal " << WTERMSIG(status);
    }
    run.standardOutput = readWhole(outPath);
    run.standardError = readWhole(errPath);
    return run;
}

// ---- The table ----

enum class Embedded {
    script,        // Kiv replaced by the recording script
    missing,       // no Kiv.app in Contents/Resources
    notExecutable, // Kiv present but without execute permission
};

enum class Display {
    probe,   // a display that counts connections
    stalled, // a display that accepts connections and never answers
    none,    // no display at all
};

struct RemoverCase {
    const char* name;
    // Where the copy of the bundle goes, below the scratch folder.
    const char* folder;
    const char* bundleName;
    Embedded embedded;
    // What the script does after recording its arguments; @FINISHED@ stands for a marker file.
    const char* scriptEnding;
    std::vector<std::string> launcherArguments;
    Display display;
    // When true, the launcher must not exit before the script has created the marker.
    bool waitsForFinish = false;
};

void PrintTo(const RemoverCase& row, std::ostream* out) {
    *out << row.name;
}

class RemoverTest : public ::testing::TestWithParam<RemoverCase> {
  protected:
    void SetUp() override {
        const char* prefix = std::getenv("KIV_TEST_PREFIX");
        ASSERT_NE(prefix, nullptr) << "KIV_TEST_PREFIX names the prefix the bundles were installed into";
        installed = fs::path(prefix) / "Remove Kiv.app";
        ASSERT_TRUE(fs::exists(installed / "Contents/MacOS/Remove Kiv")) << installed;
    }

    fs::path installed;
    testsupport::ScratchDirectory scratch{"kiv-remover-e2e"};
};

TEST_P(RemoverTest, RunsTheEmbeddedCopyOrShowsTheAlertAndExitsZero) {
    const RemoverCase& row = GetParam();
    const fs::path bundle = scratch.path() / row.folder / row.bundleName;
    fs::create_directories(bundle.parent_path());
    fs::copy(installed, bundle, fs::copy_options::recursive);

    const fs::path embeddedExecutable = bundle / "Contents/Resources/Kiv.app/Contents/MacOS/Kiv";
    const fs::path record = scratch.path() / "child.argv";
    const fs::path finished = scratch.path() / "child.finished";
    switch (row.embedded) {
    case Embedded::script: {
        std::string ending = row.scriptEnding;
        replaceAll(ending, "@FINISHED@", shellQuoted(finished.string()));
        const std::string script = "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > " +
                                   shellQuoted(record.string()) + "\n" + ending + "\n";
        fs::remove(embeddedExecutable);
        std::ofstream(embeddedExecutable) << script;
        fs::permissions(embeddedExecutable,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        break;
    }
    case Embedded::missing:
        fs::remove_all(bundle / "Contents/Resources/Kiv.app");
        break;
    case Embedded::notExecutable:
        fs::permissions(embeddedExecutable,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        break;
    }

    std::optional<ProbeDisplay> probe;
    std::optional<std::string> display;
    if (row.display != Display::none) {
        probe.emplace(row.display == Display::stalled ? ProbeDisplay::Answer::never
                                                      : ProbeDisplay::Answer::closes);
        ASSERT_TRUE(probe->valid()) << "no free display number for the probe";
        display = probe->name();
    }

    const LauncherRun run =
        runLauncher(bundle / "Contents/MacOS/Remove Kiv", row.launcherArguments, display, scratch.path());

    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.standardOutput, "");
    if (row.embedded == Embedded::script) {
        EXPECT_EQ(run.standardError, "") << "nothing is shown when the child starts";
        // $0 is the path the launcher started, then the arguments it passed.
        const std::vector<std::string> expected = {embeddedExecutable.string(), "--uninstall"};
        EXPECT_EQ(splitAtNul(readWhole(record)), expected);
        if (row.waitsForFinish) {
            EXPECT_TRUE(fs::exists(finished)) << "the launcher exited before its child had finished";
        }
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->connections(), 0) << "the launcher opened the display although the child started";
    } else {
        EXPECT_EQ(run.standardError, alertOnStandardError);
        EXPECT_FALSE(fs::exists(record));
        if (probe) {
            EXPECT_GE(probe->connections(), 1) << "the alert did not try the display it was given";
        }
    }
}

const char* const plainFolder = "Applications";
const char* const unusualFolder = "Für Kiv — a folder/Ünïcødé ☃ & spaces";

INSTANTIATE_TEST_SUITE_P(
    Launches, RemoverTest,
    ::testing::Values(
        RemoverCase{
            "childExitsZero", plainFolder, "Remove Kiv.app", Embedded::script, "exit 0", {}, Display::probe},
        RemoverCase{"childExitsNonZero",
                    plainFolder,
                    "Remove Kiv.app",
                    Embedded::script,
                    "exit 3",
                    {},
                    Display::probe},
        RemoverCase{"childKilledBySignal",
                    plainFolder,
                    "Remove Kiv.app",
                    Embedded::script,
                    "kill -KILL $$",
                    {},
                    Display::probe},
        RemoverCase{"childRunsForAWhile",
                    plainFolder,
                    "Remove Kiv.app",
                    Embedded::script,
                    "sleep 2; : > @FINISHED@; exit 0",
                    {},
                    Display::probe,
                    true},
        RemoverCase{"bundleInFolderWithSpacesAndNonAsciiLetters",
                    unusualFolder,
                    "Remove Kiv.app",
                    Embedded::script,
                    "exit 0",
                    {},
                    Display::probe},
        RemoverCase{"bundleRenamed",
                    plainFolder,
                    "Kiv Entferner ä.app",
                    Embedded::script,
                    "exit 0",
                    {},
                    Display::probe},
        RemoverCase{"launcherArgumentsAreNotPassedOn",
                    plainFolder,
                    "Remove Kiv.app",
                    Embedded::script,
                    "exit 0",
                    {"--background", "two words", "--uninstall", "-psn_0_1234"},
                    Display::probe},
        RemoverCase{
            "embeddedCopyMissing", plainFolder, "Remove Kiv.app", Embedded::missing, "", {}, Display::none},
        RemoverCase{"embeddedExecutableNotExecutable",
                    plainFolder,
                    "Remove Kiv.app",
                    Embedded::notExecutable,
                    "",
                    {},
                    Display::none},
        RemoverCase{"embeddedCopyMissingInUnusualFolder",
                    unusualFolder,
                    "Remove Kiv.app",
                    Embedded::missing,
                    "",
                    {},
                    Display::none},
        RemoverCase{"embeddedCopyMissingAndDisplayRefuses",
                    plainFolder,
                    "Remove Kiv.app",
                    Embedded::missing,
                    "",
                    {},
                    Display::probe},
        // Opening the display gives up after a few seconds; the alert then goes to standard error.
        RemoverCase{"embeddedCopyMissingAndDisplayNeverAnswers",
                    plainFolder,
                    "Remove Kiv.app",
                    Embedded::missing,
                    "",
                    {},
                    Display::stalled}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
