// The guardian's autostart entry against real files, desktop-file-validate, GLib's desktop-entry
// launcher and systemd's autostart generator: what a session reads from the entry must be exactly the
// executable it was written for.

#include "runtime/RuntimeWriter.hpp"

#include "tests/support/DesktopEntry.hpp"
#include "tests/support/EnvironmentVariable.hpp"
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
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::EnvironmentVariable;
using testsupport::namesIn;
using testsupport::permissionsOf;
using testsupport::readWhole;

// `text` as one single-quoted shell word.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

class GuardianLoginEntryTest : public ::testing::Test {
  protected:
    testsupport::ScratchDirectory scratch{"kiv-login-entry"};
    fs::path autostart = scratch.path() / "config/autostart";
};

TEST_F(GuardianLoginEntryTest, EntryStartsTheGuardianWithNoArgumentAndShowsInNoMenu) {
    ASSERT_FALSE(
        kiv::runtime::registerGuardianAtLogin("/opt/Kiv.app/Contents/MacOS/Kiv Guardian", autostart));
    const fs::path entry = autostart / "kiv-guardian.desktop";
    EXPECT_EQ(readWhole(entry), "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Kiv Guardian\n"
                                "Exec=\"/opt/Kiv.app/Contents/MacOS/Kiv Guardian\"\n"
                                "NoDisplay=true\n"
                                "X-GNOME-Autostart-enabled=true\n");
    const testsupport::ValidatorRun validation = testsupport::validateDesktopEntry(entry);
    EXPECT_EQ(validation.exitStatus, 0);
    EXPECT_EQ(validation.output, "");
    // The missing configuration folders are made private, as the XDG rules ask.
    EXPECT_EQ(permissionsOf(scratch.path() / "config"), 0700u);
    EXPECT_EQ(permissionsOf(autostart), 0700u);
    EXPECT_EQ(namesIn(autostart), std::set<std::string>{"kiv-guardian.desktop"});
}

TEST_F(GuardianLoginEntryTest, RegisteringAgainReplacesTheEntryAndUnregisteringIsIdempotent) {
    ASSERT_FALSE(kiv::runtime::registerGuardianAtLogin("/old/Kiv Guardian", autostart));
    ASSERT_FALSE(kiv::runtime::registerGuardianAtLogin("/new/Kiv Guardian", autostart));
    const std::string text = readWhole(autostart / "kiv-guardian.desktop");
    EXPECT_NE(text.find("Exec=\"/new/Kiv Guardian\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("/old/"), std::string::npos) << text;
    EXPECT_EQ(namesIn(autostart), std::set<std::string>{"kiv-guardian.desktop"});

    EXPECT_FALSE(kiv::runtime::unregisterGuardianAtLogin(autostart));
    EXPECT_TRUE(namesIn(autostart).empty());
    EXPECT_FALSE(kiv::runtime::unregisterGuardianAtLogin(autostart));
    EXPECT_FALSE(kiv::runtime::unregisterGuardianAtLogin(scratch.path() / "missing/autostart"));
}

// Paths that no Desktop Entry can carry are refused before anything is written, with the reason.
TEST_F(GuardianLoginEntryTest, PathsAnEntryCannotCarryAreRefusedWithTheReason) {
    using kiv::runtime::LoginEntryError;
    const std::pair<std::string, LoginEntryError> refused[] = {
        {"Kiv.app/Contents/MacOS/Kiv Guardian", LoginEntryError::notAbsolute},
        {"", LoginEntryError::notAbsolute},
        {"/opt/Latin-1 \xE9/Kiv Guardian", LoginEntryError::notUtf8},
        {"/opt/bell \x07/Kiv Guardian", LoginEntryError::controlCharacter},
        {"/opt/tab\t/Kiv Guardian", LoginEntryError::controlCharacter},
        {"/opt/delete \x7F/Kiv Guardian", LoginEntryError::controlCharacter},
        {"/opt/\xC0\xAF/x", LoginEntryError::notUtf8},
        {"/opt/surrogate \xED\xA0\x80/x", LoginEntryError::notUtf8},
        {"/opt/50%/Kiv Guardian", LoginEntryError::readersDisagree},
        {"/opt/back\\slash/Kiv Guardian", LoginEntryError::readersDisagree},
    };
    for (const auto& [path, reason] : refused) {
        EXPECT_EQ(kiv::runtime::guardianAutostartEntry(path), std::nullopt) << path;
        EXPECT_EQ(kiv::runtime::guardianAutostartRefusal(path), reason) << path;
        const std::error_code error = kiv::runtime::registerGuardianAtLogin(path, autostart);
        EXPECT_EQ(error, reason) << path;
        EXPECT_EQ(kiv::runtime::loginEntryRefusal(error), reason) << path;
        // Callers that only tell a refusal from a failure of the file system can.
        EXPECT_EQ(error, std::errc::invalid_argument) << path;
    }
    EXPECT_FALSE(fs::exists(autostart));
    EXPECT_FALSE(kiv::runtime::guardianAutostartRefusal("/opt/Kiv Guardian"));
    EXPECT_EQ(kiv::runtime::loginEntryRefusal(std::make_error_code(std::errc::invalid_argument)),
              std::nullopt);
    // What the sample Kiv prints says which rule the path breaks.
    EXPECT_NE(kiv::runtime::make_error_code(LoginEntryError::readersDisagree).message().find("systemd"),
              std::string::npos);
}

// A copy of Kiv whose path no entry can carry must not leave the entry of another copy in place: at the
// next login that copy would start beside it. Whatever may start another guardian goes, and the refusal
// says so; an entry that starts this very guardian, or nothing, stays.
TEST_F(GuardianLoginEntryTest, ARefusedPathRemovesAnEntryThatStartsAnotherGuardian) {
    using kiv::runtime::LoginEntryError;
    const std::string bobs = "/home/bob/Bob's apps/Kiv.app/Contents/Library/LoginItems/Kiv "
                             "Guardian.app/Contents/MacOS/Kiv Guardian";
    const std::string another = *kiv::runtime::guardianAutostartEntry(
        "/opt/Kiv.app/Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian");
    struct OlderEntry {
        const char* name;
        std::string text;
        bool removed;
    };
    const OlderEntry cases[] = {
        {"another copy's guardian", another, true},
        {"broken quoting: it may start anything", "[Desktop Entry]\nType=Application\nExec=\"/opt/Kiv\n",
         true},
        {"no Exec at all", "[Desktop Entry]\nType=Application\n", true},
        {"hidden: it starts nothing", another + "Hidden=true\n", false},
        {"this very guardian, written by hand", "[Desktop Entry]\nType=Application\nExec=\"" + bobs + "\"\n",
         false},
    };
    const fs::path file = autostart / "kiv-guardian.desktop";
    for (const OlderEntry& older : cases) {
        fs::create_directories(autostart);
        testsupport::writeWhole(file, older.text);
        const std::error_code error = kiv::runtime::registerGuardianAtLogin(bobs, autostart);
        EXPECT_EQ(kiv::runtime::loginEntryRefusal(error), LoginEntryError::readersDisagree) << older.name;
        EXPECT_EQ(error, std::errc::invalid_argument) << older.name;
        if (older.removed) {
            EXPECT_FALSE(fs::exists(file)) << older.name;
            EXPECT_EQ(error.value(), static_cast<int>(LoginEntryError::readersDisagree) |
                                         static_cast<int>(LoginEntryError::otherGuardianEntryRemoved))
                << older.name;
            EXPECT_NE(error.message().find("% \\ \" ' $ `"), std::string::npos) << error.message();
            EXPECT_NE(error.message().find("another copy's guardian was removed"), std::string::npos)
                << error.message();
        } else {
            EXPECT_EQ(readWhole(file), older.text) << older.name;
            EXPECT_EQ(error, LoginEntryError::readersDisagree) << older.name;
        }
        EXPECT_TRUE(namesIn(autostart).size() <= 1) << older.name; // no temporary left either
        fs::remove_all(autostart);
    }
}

// Something under the entry's name that can't be removed (here a folder, which unlink refuses even to
// root) may start anything at login: the refusal says that it stays.
TEST_F(GuardianLoginEntryTest, AnOlderEntryThatCannotBeRemovedIsSaid) {
    using kiv::runtime::LoginEntryError;
    fs::create_directories(autostart / "kiv-guardian.desktop/inside");
    const std::error_code error = kiv::runtime::registerGuardianAtLogin("/opt/50%/Kiv Guardian", autostart);
    EXPECT_EQ(error.value(), static_cast<int>(LoginEntryError::readersDisagree) |
                                 static_cast<int>(LoginEntryError::otherGuardianEntryKept));
    EXPECT_EQ(kiv::runtime::loginEntryRefusal(error), LoginEntryError::readersDisagree);
    EXPECT_EQ(error, std::errc::invalid_argument);
    EXPECT_NE(error.message().find("could not be removed"), std::string::npos) << error.message();
    EXPECT_TRUE(fs::is_directory(autostart / "kiv-guardian.desktop/inside"));
}

TEST_F(GuardianLoginEntryTest, AFileWhereTheFolderShouldBeIsAFailure) {
    fs::create_directories(autostart.parent_path());
    testsupport::writeWhole(autostart, "not a folder");
    EXPECT_EQ(kiv::runtime::registerGuardianAtLogin("/opt/Kiv Guardian", autostart),
              std::make_error_code(std::errc::not_a_directory));
    EXPECT_EQ(readWhole(autostart), "not a folder");
    // Removing from it is refused too, and reported.
    EXPECT_TRUE(kiv::runtime::unregisterGuardianAtLogin(autostart));
}

struct AutostartDirectoryCase {
    const char* name;
    const char* xdgConfigHome; // nullptr: unset
    bool usesXdgConfigHome;
};

void PrintTo(const AutostartDirectoryCase& row, std::ostream* out) {
    *out << row.name;
}

class AutostartDirectoryTest : public ::testing::TestWithParam<AutostartDirectoryCase> {};

TEST_P(AutostartDirectoryTest, FollowsTheXdgRules) {
    const AutostartDirectoryCase& row = GetParam();
    const EnvironmentVariable home("HOME", "/home/kiv user");
    const EnvironmentVariable configuration("XDG_CONFIG_HOME", row.xdgConfigHome);
    const fs::path expected = row.usesXdgConfigHome ? fs::path(row.xdgConfigHome) / "autostart"
                                                    : "/home/kiv user/.config/autostart";
    EXPECT_EQ(kiv::runtime::autostartDirectory(), expected);
}

INSTANTIATE_TEST_SUITE_P(Environments, AutostartDirectoryTest,
                         ::testing::Values(AutostartDirectoryCase{"unset", nullptr, false},
                                           AutostartDirectoryCase{"empty", "", false},
                                           AutostartDirectoryCase{"relative", "config", false},
                                           AutostartDirectoryCase{"absolute", "/srv/kiv config", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The round trip through a session's readers and launchers ----
//
// Each row puts a recording script where the guardian would be, under a folder with awkward characters,
// and registers it. A path that an entry can carry gives an entry that desktop-file-validate accepts,
// that GLib reads back and starts as exactly that path with no argument, and that systemd's generator
// turns into a unit which systemd loads and which runs exactly that path with no argument. A path with
// a character on which these readers disagree is refused, and nothing is written.

struct AwkwardPathCase {
    const char* name;
    const char* folder;
    std::optional<kiv::runtime::LoginEntryError> refused = std::nullopt;
};

void PrintTo(const AwkwardPathCase& row, std::ostream* out) {
    *out << row.name;
}

class AwkwardPathTest : public ::testing::TestWithParam<AwkwardPathCase> {
  protected:
    testsupport::ScratchDirectory scratch{"kiv-login-path"};
};

TEST_P(AwkwardPathTest, EverySessionStartsExactlyTheRegisteredExecutableOrTheWriterRefuses) {
    const fs::path bundle = scratch.path() / GetParam().folder / "Kiv.app";
    const fs::path executable =
        bundle / "Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian";
    const fs::path record = scratch.path() / "started.argv";
    fs::create_directories(executable.parent_path());
    testsupport::writeWhole(executable, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > " +
                                            shellQuoted(record.string()) + "\n");
    fs::permissions(executable, fs::perms::owner_all);

    const fs::path autostart = scratch.path() / "config/autostart";
    const std::error_code registered = kiv::runtime::registerGuardianAtLogin(executable, autostart);
    if (GetParam().refused) {
        EXPECT_EQ(registered, *GetParam().refused) << registered.message();
        EXPECT_FALSE(fs::exists(autostart / "kiv-guardian.desktop"));
        return;
    }
    ASSERT_FALSE(registered) << registered.message();
    const fs::path entry = autostart / "kiv-guardian.desktop";
    const std::string text = readWhole(entry);
    const testsupport::ValidatorRun validation = testsupport::validateDesktopEntry(entry);
    EXPECT_EQ(validation.exitStatus, 0) << validation.output << text;
    EXPECT_EQ(validation.output, "");
    std::string problem;
    EXPECT_EQ(testsupport::commandLineOf(entry, problem), std::vector<std::string>{executable.string()})
        << problem << "\n"
        << text;

    // A systemd session: the generator must write a unit that systemd loads (which also checks that
    // its command can be run) and whose command is the guardian alone.
    const testsupport::GeneratedUnit generated = testsupport::generatedUnitOf(entry);
    ASSERT_TRUE(generated.unit.has_value()) << generated.generator.output << text;
    EXPECT_EQ(generated.verification.exitStatus, 0) << generated.verification.output << *generated.unit;
    EXPECT_EQ(testsupport::execStartOf(*generated.unit), std::vector<std::string>{executable.string()})
        << *generated.unit;

    // GLib's launcher, as GNOME's session without systemd starts it.
    const std::optional<std::string> launchProblem =
        testsupport::launchDesktopEntry(entry, {}, scratch.path() / "launched.output");
    ASSERT_EQ(launchProblem, std::nullopt) << *launchProblem << "\n" << text;
    // The script writes its record at once and ends; the launch does not wait for it.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (readWhole(record).empty() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(testsupport::splitAtNul(readWhole(record)), std::vector<std::string>{executable.string()})
        << text;
    EXPECT_EQ(readWhole(scratch.path() / "launched.output"), "");
}

using kiv::runtime::LoginEntryError;

INSTANTIATE_TEST_SUITE_P(
    Folders, AwkwardPathTest,
    ::testing::Values(
        AwkwardPathCase{"plain", "Applications"}, AwkwardPathCase{"spaces", "My Applications/two  spaces"},
        AwkwardPathCase{"nonAsciiLetters", "Für Kiv — Ünïcødé ☃"},
        AwkwardPathCase{"shellCharacters", "a;b|c&d<e>f*g?h#i(j)k~l=m"},
        AwkwardPathCase{"everythingCarried", "Für  Kiv ☃ & [x]{y} !^@+, #1 ~/a=b;c|d"},
        // systemd runs no executable whose path holds a quote or a backslash.
        AwkwardPathCase{"doubleQuote", "the \"best\" apps", LoginEntryError::readersDisagree},
        AwkwardPathCase{"singleQuote", "Kiv's apps", LoginEntryError::readersDisagree},
        // The generator writes them into the unit as \$ and \`, which systemd keeps with the backslash.
        AwkwardPathCase{"dollar", "$HOME and ${PATH}", LoginEntryError::readersDisagree},
        AwkwardPathCase{"backquote", "`id` apps", LoginEntryError::readersDisagree},
        // The generator undoes one more layer of backslash escapes than GLib.
        AwkwardPathCase{"backslash", "back\\slash\\\\double", LoginEntryError::readersDisagree},
        // GLib looks for the program before it turns %% into %.
        AwkwardPathCase{"percent", "100% %f %U %%", LoginEntryError::readersDisagree},
        AwkwardPathCase{"tabAndLineFeed", "tab\there\nline", LoginEntryError::controlCharacter},
        AwkwardPathCase{"everything", "Für \"K\\iv\" $x `y` 'z' & 50%", LoginEntryError::readersDisagree},
        AwkwardPathCase{"everythingButPercent", "Für \"K\\iv\" $x `y` 'z' & more",
                        LoginEntryError::readersDisagree}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
