// Starting at login, end to end: the entry a plain Kiv writes, started the way a desktop session starts
// it, runs the guardian of that very Kiv.app; and Remove Kiv's --uninstall takes the entry away again.

#include "tests/e2e/GuardianE2eSupport.hpp"
#include "tests/support/DesktopEntry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

using LoginEntryE2eTest = GuardianE2e;

// Spaces, non-ASCII letters and the characters a command line reserves, in the folder above Kiv.app:
// what an entry carries (quotes, backslashes, "$", "`" and "%" are refused, see runtime/RuntimeWriter.hpp).
const char* const awkwardFolder = "Für  Kiv ☃ a;b|c&d<e>f*g?h#i(j)k~l=m";

TEST_F(LoginEntryE2eTest, TheEntryOfAPlainStartRunsTheGuardianOfThatVeryKiv) {
    const fs::path bundle = copyKiv(awkwardFolder);
    const fs::path kiv = bundle / "Contents/MacOS/Kiv";
    const fs::path guardianOfBundle =
        bundle / "Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian";

    const pid_t first = startKiv({}, bundle);
    ASSERT_NE(first, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(first));
    const pid_t firstGuardian = awaitTheOnlyProcessRunning(guardianOfBundle);
    ASSERT_NE(firstGuardian, 0) << "no guardian from " << guardianOfBundle;
    ASSERT_TRUE(fs::is_regular_file(loginEntry)) << "a plain start registered nothing";
    const testsupport::ValidatorRun validation = testsupport::validateDesktopEntry(loginEntry);
    EXPECT_EQ(validation.exitStatus, 0) << validation.output;
    EXPECT_EQ(validation.output, "");

    // The session ends: the guardian first (it would bring Kiv back), then Kiv.
    ASSERT_EQ(::kill(firstGuardian, SIGKILL), 0);
    ASSERT_TRUE(awaitExit(firstGuardian).has_value());
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    ASSERT_TRUE(awaitExit(first).has_value());
    ASSERT_TRUE(eventually([&] { return processesBelow(bundle).empty(); }));

    // The next login: the session starts what the entry says, in the user's environment.
    const std::optional<std::string> problem = testsupport::launchDesktopEntry(
        loginEntry, {{"HOME", home.string()}, {"XDG_CONFIG_HOME", std::nullopt}},
        scratch / "output/session.output");
    ASSERT_EQ(problem, std::nullopt) << *problem;
    const pid_t loginGuardian = awaitTheOnlyProcessRunning(guardianOfBundle);
    ASSERT_NE(loginGuardian, 0) << "the entry started no guardian from " << guardianOfBundle;
    EXPECT_EQ(commandLineOf(loginGuardian), std::vector<std::string>{guardianOfBundle.string()});

    // Supervision is still on, so that guardian brings its own Kiv back, in the background.
    pid_t background = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<pid_t> running = processesRunning(kiv);
            background = running.empty() ? 0 : running.front();
            return background != 0;
        },
        60s))
        << "the guardian started from the entry launched no Kiv from " << bundle;
    EXPECT_EQ(commandLineOf(background).back(), "--background");
    EXPECT_TRUE(processesRunning(kivExecutable).empty()) << "a Kiv from another copy was started";
}

// A Kiv.app whose path no entry can carry still supervises: the plain start says why it registered
// nothing, and goes on to start the guardian and write heartbeats.
TEST_F(LoginEntryE2eTest, AKivWhosePathNoEntryCanCarryStillStartsItsGuardian) {
    const fs::path bundle = copyKiv("Kiv's 100% apps");
    const fs::path guardianOfBundle =
        bundle / "Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian";
    // Another copy registered before: at the next login its guardian would start beside this one.
    fs::create_directories(loginEntry.parent_path());
    writeText(loginEntry, "[Desktop Entry]\nType=Application\nName=Kiv Guardian\n"
                          "Exec=\"/opt/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/"
                          "Kiv Guardian\"\n");
    const pid_t kiv = startKiv({}, bundle);
    ASSERT_NE(kiv, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(kiv));
    ASSERT_TRUE(eventually([&] { return processesRunning(guardianOfBundle).size() == 1; }))
        << "no guardian from " << guardianOfBundle;
    EXPECT_FALSE(fs::exists(loginEntry));
    EXPECT_EQ(readText(runtimeDirectory / "recovery-enabled"), "yes");

    fs::path errorsFile;
    for (const auto& file : fs::directory_iterator(scratch / "output")) {
        if (file.path().extension() == ".stderr" && file.path().filename().string().rfind("kiv-", 0) == 0) {
            errorsFile = file.path();
        }
    }
    const std::optional<std::string> errors = readText(errorsFile);
    ASSERT_TRUE(errors.has_value());
    // The fixture's end checks that nothing else printed anything.
    writeText(errorsFile, "");
    // One line, naming the entry, the characters that are the reason and the removed entry.
    const std::string prefix =
        "Kiv: can't register the guardian to start at login (" + loginEntry.string() + "): ";
    EXPECT_EQ(errors->rfind(prefix, 0), 0u) << *errors;
    EXPECT_NE(errors->find("% \\ \" ' $ `"), std::string::npos) << *errors;
    EXPECT_NE(errors->find("the login entry that started another copy's guardian was removed"),
              std::string::npos)
        << *errors;
    EXPECT_EQ(std::count(errors->begin(), errors->end(), '\n'), 1) << *errors;
}

TEST_F(LoginEntryE2eTest, UninstallThroughRemoveKivRemovesTheEntry) {
    const pid_t kiv = startKiv({});
    ASSERT_NE(kiv, 0);
    ASSERT_TRUE(awaitHeartbeatFrom(kiv));
    const pid_t guardianPid = awaitTheOnlyProcessRunning(guardianExecutable);
    ASSERT_NE(guardianPid, 0);
    ASSERT_TRUE(fs::is_regular_file(loginEntry));

    const char* prefix = std::getenv("KIV_TEST_PREFIX");
    ASSERT_NE(prefix, nullptr);
    const fs::path remover = scratch / "Remover/Remove Kiv.app";
    fs::create_directories(remover.parent_path());
    fs::copy(fs::path(prefix) / "Remove Kiv.app", remover, fs::copy_options::recursive);
    const pid_t removal = spawn(remover / "Contents/MacOS/Remove Kiv", {}, home,
                                scratch / "output/remover.stdout", scratch / "output/remover.stderr");
    ASSERT_NE(removal, 0);
    const std::optional<int> status = awaitExit(removal);
    ASSERT_TRUE(status.has_value());
    EXPECT_THAT(status, ExitedWith(0));

    EXPECT_FALSE(fs::exists(loginEntry));
    EXPECT_TRUE(fs::is_directory(loginEntry.parent_path())) << "the autostart folder is the user's";
    EXPECT_FALSE(fs::exists(runtimeDirectory / "recovery-enabled"));
    const std::optional<int> ended = awaitExit(guardianPid);
    ASSERT_TRUE(ended.has_value()) << "the guardian kept running after the removal";
    EXPECT_THAT(ended, ExitedWith(0));
}

} // namespace
} // namespace e2e
