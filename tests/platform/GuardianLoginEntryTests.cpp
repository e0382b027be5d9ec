// The guardian's autostart entry against real files, desktop-file-validate and GLib's desktop-entry
// launcher: what a session reads from the entry must be exactly the executable it was written for.

#include "sample/RuntimeWriter.hpp"

#include "tests/support/DesktopEntry.hpp"
#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::namesIn;
using testsupport::permissionsOf;
using testsupport::readWhole;


// `text` as one single-quoted shell word.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // Nothing but a single quote is special inside single quotes, so each one closes the word,
        // adds an escaped quote and opens it again: Kiv's becomes 'Kiv'\''s'. Empty text still
        // gives a word, ''.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Sets or unsets an environment variable for one test and puts back what was there.
class EnvironmentVariable {
  public:
    // A null `value` unsets the variable, which is not the same as setting it to an empty string.
    EnvironmentVariable(std::string name, const char* value) : name_(std::move(name)) {
        // The old value is copied before the change, because the pointer from getenv may not stay
        // valid once the environment is modified.
        if (const char* previous = std::getenv(name_.c_str())) {
            previous_ = previous;
        }
        if (value != nullptr) {
            EXPECT_EQ(::setenv(name_.c_str(), value, 1), 0);
        } else {
            EXPECT_EQ(::unsetenv(name_.c_str()), 0);
        }
    }
    // A variable that was set, even to nothing, gets its value back; one that did not exist is
    // removed again.
    ~EnvironmentVariable() {
        if (previous_) {
            (void)::setenv(name_.c_str(), previous_->c_str(), 1);
        } else {
            (void)::unsetenv(name_.c_str());
        }
    }
    // A copy would restore the variable a second time, possibly after another test has changed it.
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

  private:
    std::string name_;
    // Empty when the variable did not exist before.
    std::optional<std::string> previous_;
};

class GuardianLoginEntryTest : public ::testing::Test {
  protected:
    testsupport::ScratchDirectory scratch{"kiv-login-entry"};
    // Only named here, not created, so registering has to make both missing folders. It must stay
    // below `scratch`, because members are initialized in the order of their declaration.
    fs::path autostart = scratch.path() / "config/autostart";
};

TEST_F(GuardianLoginEntryTest, EntryStartsTheGuardianWithNoArgumentAndShowsInNoMenu) {
    // The result converts to true on an error, so ASSERT_FALSE demands success. The test never
    // creates this executable: registering does not depend on its presence.
    ASSERT_FALSE(runtime::registerGuardianAtLogin("/opt/Kiv.app/Contents/MacOS/Kiv Guardian", autostart));
    const fs::path entry = autostart / "kiv-guardian.desktop";
    // The quotes around the Exec value matter: without them the space in the path would split it
    // into a program and an argument. Comparing the whole file also rules out further keys.
    EXPECT_EQ(readWhole(entry), "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Kiv Guardian\n"
                                "Exec=\"/opt/Kiv.app/Contents/MacOS/Kiv Guardian\"\n"
                                "NoDisplay=true\n"
                                "X-GNOME-Autostart-enabled=true\n");
    const testsupport::ValidatorRun validation = testsupport::validateDesktopEntry(entry);
    // The output is checked besides the status, because desktop-file-validate can print warnings
    // and hints and still exit with 0.
    EXPECT_EQ(validation.exitStatus, 0);
    EXPECT_EQ(validation.output, "");
    // The missing configuration folders are made private, as the XDG rules ask.
    EXPECT_EQ(permissionsOf(scratch.path() / "config"), 0700u);
    EXPECT_EQ(permissionsOf(autostart), 0700u);
    // The exact set of names also shows that no temporary file stays behind after writing.
    EXPECT_EQ(namesIn(autostart), std::set<std::string>{"kiv-guardian.desktop"});
}

TEST_F(GuardianLoginEntryTest, RegisteringAgainReplacesTheEntryAndUnregisteringIsIdempotent) {
    ASSERT_FALSE(runtime::registerGuardianAtLogin("/old/Kiv Guardian", autostart));
    ASSERT_FALSE(runtime::registerGuardianAtLogin("/new/Kiv Guardian", autostart));
    const std::string text = readWhole(autostart / "kiv-guardian.desktop");
    EXPECT_NE(text.find("Exec=\"/new/Kiv Guardian\"\n"), std::string::npos) << text;
    // Together with the line above, this shows that the second registration replaced the text and
    // did not append to it.
    EXPECT_EQ(text.find("/old/"), std::string::npos) << text;
    EXPECT_EQ(namesIn(autostart), std::set<std::string>{"kiv-guardian.desktop"});

    EXPECT_FALSE(runtime::unregisterGuardianAtLogin(autostart));
    EXPECT_TRUE(namesIn(autostart).empty());
    // The entry is already gone here, and in the next call even the folder is missing; neither
    // counts as an error.
    EXPECT_FALSE(runtime::unregisterGuardianAtLogin(autostart));
    EXPECT_FALSE(runtime::unregisterGuardianAtLogin(scratch.path() / "missing/autostart"));
}

// Paths that no Desktop Entry can carry are refused before anything is written, and an entry that is
// there stays.
TEST_F(GuardianLoginEntryTest, PathsAnEntryCannotCarryAreRefusedAndLeaveTheOldEntry) {
    ASSERT_FALSE(runtime::registerGuardianAtLogin("/opt/Kiv Guardian", autostart));
    const std::string before = readWhole(autostart / "kiv-guardian.desktop");
    // The first two are not absolute. The others hold bytes that are not valid UTF-8 (a lone
    // Latin-1 byte, an overlong sequence, an encoded surrogate) or a control character.
    for (const std::string& path :
         {std::string("Kiv.app/Contents/MacOS/Kiv Guardian"), std::string(""),
          std::string("/opt/Latin-1 \xE9/Kiv Guardian"), std::string("/opt/bell \x07/Kiv Guardian"),
          std::string("/opt/\xC0\xAF/x"), std::string("/opt/surrogate \xED\xA0\x80/x")}) {
        // The refusal shows at both levels: building the text gives nothing, and registering turns
        // that into invalid_argument.
        EXPECT_EQ(runtime::guardianAutostartEntry(path), std::nullopt) << path;
        EXPECT_EQ(runtime::registerGuardianAtLogin(path, autostart),
                  std::make_error_code(std::errc::invalid_argument))
            << path;
    }
    EXPECT_EQ(readWhole(autostart / "kiv-guardian.desktop"), before);
    EXPECT_EQ(namesIn(autostart), std::set<std::string>{"kiv-guardian.desktop"});
}

TEST_F(GuardianLoginEntryTest, AFileWhereTheFolderShouldBeIsAFailure) {
    // Only the parent is created, so that the next line can put a regular file at the path where
    // the folder belongs.
    fs::create_directories(autostart.parent_path());
    testsupport::writeWhole(autostart, "not a folder");
    EXPECT_EQ(runtime::registerGuardianAtLogin("/opt/Kiv Guardian", autostart),
              std::make_error_code(std::errc::not_a_directory));
    EXPECT_EQ(readWhole(autostart), "not a folder");
    // Removing from it is refused too, and reported.
    EXPECT_TRUE(runtime::unregisterGuardianAtLogin(autostart));
}

struct AutostartDirectoryCase {
    const char* name;
    const char* xdgConfigHome; // nullptr: unset
    // When false, the folder below $HOME is expected.
    bool usesXdgConfigHome;
};

// Lets googletest print the row's name where it would otherwise dump the struct's bytes.
void PrintTo(const AutostartDirectoryCase& row, std::ostream* out) {
    *out << row.name;
}

class AutostartDirectoryTest : public ::testing::TestWithParam<AutostartDirectoryCase> {};

TEST_P(AutostartDirectoryTest, FollowsTheXdgRules) {
    const AutostartDirectoryCase& row = GetParam();
    // Both guards live until the end of the test, so the variables are restored even when the
    // comparison fails.
    const EnvironmentVariable home("HOME", "/home/kiv user");
    const EnvironmentVariable configuration("XDG_CONFIG_HOME", row.xdgConfigHome);
    // The pointer is used only in rows that set the flag, so the null of the "unset" row never
    // reaches fs::path.
    const fs::path expected = row.usesXdgConfigHome ? fs::path(row.xdgConfigHome) / "autostart"
                                                    : "/home/kiv user/.config/autostart";
    EXPECT_EQ(runtime::autostartDirectory(), expected);
}

// An empty XDG_CONFIG_HOME counts as unset and a relative one is ignored, so "config" leads to
// /home/kiv user/.config/autostart just as no value does.
INSTANTIATE_TEST_SUITE_P(Environments, AutostartDirectoryTest,
                         ::testing::Values(AutostartDirectoryCase{"unset", nullptr, false},
                                           AutostartDirectoryCase{"empty", "", false},
                                           AutostartDirectoryCase{"relative", "config", false},
                                           AutostartDirectoryCase{"absolute", "/srv/kiv config", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The round trip through a session's readers and launcher ----
//
// Each row puts a recording script where the guardian would be, under a folder with awkward characters,
// registers it and validates the entry. GLib's readers must give back exactly that path as the whole
// command line, and where GLib's launcher can start the entry (no "%" in the path, see
// tests/support/DesktopEntry.hpp), the script must be started by exactly its own path, with no argument.

struct AwkwardPathCase {
    const char* name;
    // May hold a slash and then stands for several nested folders, as in the row with spaces.
    const char* folder;
    // Rows leave this out unless their folder contains a percent sign.
    bool launchedByGLib = true;
};

void PrintTo(const AwkwardPathCase& row, std::ostream* out) {
    *out << row.name;
}

class AwkwardPathTest : public ::testing::TestWithParam<AwkwardPathCase> {
  protected:
    testsupport::ScratchDirectory scratch{"kiv-login-path"};
};

TEST_P(AwkwardPathTest, ASessionReadsAndStartsExactlyTheRegisteredExecutable) {
    const fs::path bundle = scratch.path() / GetParam().folder / "Kiv.app";
    const fs::path executable =
        bundle / "Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian";
    // Lies outside the awkward folder, so the script's redirection does not depend on the
    // characters under test.
    const fs::path record = scratch.path() / "started.argv";
    fs::create_directories(executable.parent_path());
    // The script writes its own path and then each argument, all ended by a NUL. A line feed could
    // not serve as the separator, since one of the folders contains one.
    testsupport::writeWhole(executable, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > " +
                                            shellQuoted(record.string()) + "\n");
    // Without execute permission the launcher could not start the script.
    fs::permissions(executable, fs::perms::owner_all);

    const fs::path autostart = scratch.path() / "config/autostart";
    ASSERT_FALSE(runtime::registerGuardianAtLogin(executable, autostart));
    const fs::path entry = autostart / "kiv-guardian.desktop";
    const std::string text = readWhole(entry);
    const testsupport::ValidatorRun validation = testsupport::validateDesktopEntry(entry);
    EXPECT_EQ(validation.exitStatus, 0) << validation.output << text;
    EXPECT_EQ(validation.output, "");
    std::string problem;
    // A single element equal to the path proves that the escaping was undone completely: no space
    // split it and no "$" or backquote was expanded.
    EXPECT_EQ(testsupport::commandLineOf(entry, problem), std::vector<std::string>{executable.string()})
        << problem << "\n"
        << text;

    // Rows with a percent sign end here, after the validator and the readers have been checked.
    if (!GetParam().launchedByGLib) {
        return;
    }
    const std::optional<std::string> launchProblem =
        testsupport::launchDesktopEntry(entry, {}, scratch.path() / "launched.output");
    // googletest evaluates the streamed message only when the assertion fails, so the optional is
    // dereferenced only when it holds a problem.
    ASSERT_EQ(launchProblem, std::nullopt) << *launchProblem << "\n" << text;
    // The script writes its record at once and ends; the launch does not wait for it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The shell creates the record empty before printf fills it, so the loop waits for contents
    // and not for the file. After 30 seconds it gives up and the comparison below fails instead of
    // hanging.
    while (readWhole(record).empty() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // An argument passed by the launcher would appear as a second element.
    EXPECT_EQ(testsupport::splitAtNul(readWhole(record)), std::vector<std::string>{executable.string()})
        << text;
    EXPECT_EQ(readWhole(scratch.path() / "launched.output"), "");
}

// Each row isolates one kind of character that some layer might split, expand or unescape; the two
// spaces in a row would shrink to one if the path were split and joined again. The last row
// repeats the mixture without a percent sign, so that such a combination is also launched and not
// just read.
INSTANTIATE_TEST_SUITE_P(
    Folders, AwkwardPathTest,
    ::testing::Values(
        AwkwardPathCase{"plain", "Applications"}, AwkwardPathCase{"spaces", "My Applications/two  spaces"},
        AwkwardPathCase{"nonAsciiLetters", "Für Kiv — Ünïcødé ☃"},
        AwkwardPathCase{"doubleQuote", "the \"best\" apps"}, AwkwardPathCase{"singleQuote", "Kiv's apps"},
        AwkwardPathCase{"dollar", "$HOME and ${PATH}"}, AwkwardPathCase{"backquote", "`id` apps"},
        AwkwardPathCase{"backslash", "back\\slash\\\\double"},
        AwkwardPathCase{"percent", "100% %f %U %%", false},
        AwkwardPathCase{"shellCharacters", "a;b|c&d<e>f*g?h#i(j)k~l=m"},
        AwkwardPathCase{"tabAndLineFeed", "tab\there\nline"},
        AwkwardPathCase{"everything", "Für \"K\\iv\" $x `y` 'z' & 50%", false},
        AwkwardPathCase{"everythingButPercent", "Für \"K\\iv\" $x `y` 'z' & more"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
