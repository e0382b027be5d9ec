// Bundle::main() seen from a real program: the helper, copied to a location of each kind, prints the
// bundle it resolved from its own /proc/self/exe.

#include "platform/Bundle.hpp"
#include "platform/BundleLayout.hpp"
#include "platform/linux/BundleLayout.hpp"
#include "tests/platform/PlatformTestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts copies of a helper program from directories of different shapes and compares the bundle
// each copy prints with the directory its location should give. Those tests go through
// printedBundle, which spawns the copy with standard input and output on pipes, runs a callback,
// then closes the child's input as the signal to go on and collects its output. The remaining
// tests call the path functions directly, ask Bundle::main() about the test process itself, or
// build bundle directories with and without an Info.plist to see which display name results.
extern char** environ;

namespace {

using namespace platformtest;

// Starts `executable --print-bundle`, runs `beforeResolving` while the program waits on its standard
// input, then lets it go on and returns what it printed. The child is always reaped.
std::string printedBundle(const std::filesystem::path& executable,
                          const std::function<void()>& beforeResolving) {
    int input[2];
    int output[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. A child that inherited input[1]
    // would hold a write end of its own standard input and would never see end of file there.
    if (pipe2(input, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::system_category(), "pipe2");
    }
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        throw std::system_error(errno, std::system_category(), "pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Duplicates made by dup2 do not carry the close-on-exec flag, so the child keeps descriptors
    // 0 and 1 while the original pipe descriptors close at exec.
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // argv takes pointers to writable characters, so both words are local strings that outlive the
    // posix_spawn call; the final nullptr ends the list.
    std::string program = executable.string();
    std::string mode = "--print-bundle";
    char* argv[] = {program.data(), mode.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so the exception below is
    // built from `error`.
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here whether or not the spawn worked. With output[1] still open
    // in the parent, the read loop below would never reach end of file.
    close(input[0]);
    close(output[1]);
    if (error != 0) {
        close(input[1]);
        close(output[0]);
        throw std::system_error(error, std::system_category(), "posix_spawn");
    }
    // The child is already running but still waits for its input to end, so whatever the callback
    // changes on disk is in place before the bundle is resolved.
    beforeResolving();
    // This was the last write end, so the child now reads end of file and goes on. Without the
    // close, the child and the loop below would wait for each other.
    close(input[1]);
    std::string printed;
    char buffer[256];
    ssize_t count = 0;
    // A result of 0 means that the child closed its output, which ends the loop. An interrupted
    // read gives -1 with EINTR and is tried again; the test inside keeps that -1 from being
    // converted to a huge length.
    while ((count = read(output[0], buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
        if (count > 0) {
            printed.append(buffer, static_cast<std::size_t>(count));
        }
    }
    close(output[0]);
    int status = 0;
    // Waiting comes after the output is drained, so a child blocked on a full pipe cannot hang the
    // test. Only an interruption by a signal repeats the call.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_THAT(status, ExitedWith(0));
    return printed;
}

struct Placement {
    // Becomes the suffix of the test's name, so it must be unique in the table and hold nothing
    // googletest forbids in names, such as spaces or dots.
    const char* name;
    const char* executable; // below the scratch directory
    const char* bundle;     // what Bundle::main() must name, below the scratch directory
};
// googletest finds this overload by argument-dependent lookup and shows the row's name in its
// messages instead of the struct's bytes.
void PrintTo(const Placement& placement, std::ostream* out) {
    *out << placement.name;
}

// The fixture is built anew for each row, so rows that share a path such as Kiv.app do not meet in
// one directory.
class BundlePlacementTest : public ::testing::TestWithParam<Placement> {
  protected:
    TemporaryDirectory directory;
};

TEST_P(BundlePlacementTest, TheOwnBundleFollowsFromTheExecutablesLocation) {
    std::filesystem::path executable = directory.path() / GetParam().executable;
    std::filesystem::create_directories(executable.parent_path());
    // A real copy is needed: /proc/self/exe names the file behind a symbolic link, so a link would
    // report the helper's own directory.
    std::filesystem::copy_file(helperProgram(), executable);

    std::string printed = printedBundle(executable, [] {});

    // The kernel reports a path with symbolic links resolved, so the expected one is resolved too;
    // otherwise a linked temporary directory would fail the test. The comparison is exact, so a
    // trailing newline in the output would count as a difference.
    EXPECT_EQ(printed, std::filesystem::weakly_canonical(directory.path() / GetParam().bundle).string());
}

// Only a file directly in Contents/MacOS belongs to a bundle: Kiv.app/Contents/MacOS/Kiv leads
// three levels up to Kiv.app, while Kiv.app/Contents/MacOS/sub/tool is one level too deep and
// gives its own folder. For nested bundles the innermost one is named.
INSTANTIATE_TEST_SUITE_P(
    Placements, BundlePlacementTest,
    ::testing::Values(
        Placement{"applicationBundle", "Kiv.app/Contents/MacOS/Kiv", "Kiv.app"},
        Placement{"nameWithSpaces", "Kiv Guardian.app/Contents/MacOS/Kiv Guardian", "Kiv Guardian.app"},
        Placement{"bundleNameNotLookedAt", "Plain/Contents/MacOS/tool", "Plain"},
        Placement{"nestedBundle", "Kiv.app/Contents/Library/LoginItems/G.app/Contents/MacOS/G",
                  "Kiv.app/Contents/Library/LoginItems/G.app"},
        Placement{"belowMacOS", "Kiv.app/Contents/MacOS/sub/tool", "Kiv.app/Contents/MacOS/sub"},
        Placement{"otherFolderOfContents", "Kiv.app/Contents/Resources/tool", "Kiv.app/Contents/Resources"},
        Placement{"plainDirectory", "bin/tool", "bin"}),
    [](const auto& info) { return std::string(info.param.name); });

// The way back from an executable to its bundle undoes the layout's way in, for any bundle name; the
// quick test lets through what lies in a bundle's executables' folder and no look-alike.
TEST(BundleLayoutTest, TheBundleOfAnExecutableIsTheBundleItWasBuiltFrom) {
    // The third bundle has Contents/MacOS in its own path, so only the last such pair may be
    // removed: /x/Contents/MacOS/B.app/Contents/MacOS/Kiv must give /x/Contents/MacOS/B.app.
    for (const char* bundle :
         {"/Applications/Kiv.app", "/a b/Kiv Guardian.app", "/x/Contents/MacOS/B.app", "rel/B"}) {
        const std::filesystem::path executable = platform::bundleExecutableURL(bundle, "Kiv");
        EXPECT_TRUE(platform::linux_detail::mayLieInBundle(executable.native())) << executable;
        EXPECT_EQ(platform::linux_detail::bundleOfExecutable(executable), std::filesystem::path(bundle))
            << executable;
        EXPECT_EQ(platform::bundleInfoPlistURL(bundle).parent_path(), executable.parent_path().parent_path())
            << "Info.plist and the executables' folder lie in one folder of " << bundle;
    }
    // The last three are near misses: a longer folder name, a lower-case one and a missing
    // Contents. Matching is therefore by whole component and by case.
    for (const char* executable :
         {"/usr/bin/sleep", "/a/Contents/MacOSX/f", "/a/contents/MacOS/f", "/a/MacOS/f"}) {
        EXPECT_FALSE(platform::linux_detail::mayLieInBundle(executable)) << executable;
        EXPECT_EQ(platform::linux_detail::bundleOfExecutable(executable), std::nullopt) << executable;
    }
}

// The Info.plist's location written without an allocation is the layout's, and only when it fits with
// its terminating NUL.
TEST(BundleLayoutTest, TheInfoPlistLocationIsWrittenWhenItFits) {
    const std::string bundle = "/a b/Kiv.app";
    const std::string expected = platform::bundleInfoPlistURL(bundle).native();
    // The expected path has 32 characters, so 33 bytes are the smallest buffer that also holds the
    // NUL.
    std::vector<char> buffer(expected.size() + 1, 'x');
    // Stops the test on failure, because the next line reads the buffer as a C string and needs
    // the terminator.
    ASSERT_TRUE(platform::linux_detail::writeInfoPlistLocation(bundle, buffer));
    EXPECT_EQ(std::string(buffer.data()), expected);
    // One byte less: the characters would fit but the NUL would not. The fill of 'x' then reveals
    // even a partial write.
    std::vector<char> tooShort(expected.size(), 'x');
    EXPECT_FALSE(platform::linux_detail::writeInfoPlistLocation(bundle, tooShort));
    EXPECT_EQ(std::string(tooShort.begin(), tooShort.end()), std::string(expected.size(), 'x'))
        << "nothing written";
}

class BundleTest : public ::testing::Test {
  protected:
    TemporaryDirectory directory;
};

TEST_F(BundleTest, AProgramStartedThroughASymbolicLinkBelongsWhereTheFileIs) {
    std::filesystem::path executable = directory.path() / "Kiv.app" / "Contents" / "MacOS" / "Kiv";
    std::filesystem::create_directories(executable.parent_path());
    std::filesystem::copy_file(helperProgram(), executable);
    std::filesystem::create_directories(directory.path() / "bin");
    std::filesystem::create_symlink(executable, directory.path() / "bin" / "kiv");

    // The program is started as bin/kiv, yet the answer must be Kiv.app, since /proc/self/exe
    // names the link's target and not the link.
    EXPECT_EQ(printedBundle(directory.path() / "bin" / "kiv", [] {}),
              std::filesystem::weakly_canonical(directory.path() / "Kiv.app").string());
}

TEST_F(BundleTest, AnExecutableRemovedBeforeTheBundleIsResolvedStillNamesItsBundle) {
    std::filesystem::path executable = directory.path() / "Kiv.app" / "Contents" / "MacOS" / "Kiv";
    std::filesystem::create_directories(executable.parent_path());
    std::filesystem::copy_file(helperProgram(), executable);
    std::string expected = std::filesystem::weakly_canonical(directory.path() / "Kiv.app").string();

    // Removed while the program runs, as an update would: /proc/self/exe then ends in " (deleted)".
    EXPECT_EQ(printedBundle(executable, [&] { std::filesystem::remove(executable); }), expected);
}

TEST(BundleMainTest, IsResolvedOnceAndNamesTheTestProgramsDirectory) {
    // This test program lies in a build directory, not in a bundle.
    const platform::Bundle& bundle = platform::Bundle::main();
    // Comparing addresses shows that both calls return the same object, which equal values would
    // not prove.
    EXPECT_EQ(&bundle, &platform::Bundle::main());
    EXPECT_EQ(bundle.bundleURL(), std::filesystem::canonical("/proc/self/exe").parent_path());
}

// ---- The name people see ----

struct NamedBundle {
    const char* name;
    const char* directory; // the bundle's directory, below the scratch directory
    // Goes unescaped between the dict tags, so it has to be well-formed XML.
    const char* keys;      // the Info.plist dictionary's contents; nullptr: no Info.plist at all
    const char* expected;
};
void PrintTo(const NamedBundle& row, std::ostream* out) {
    *out << row.name;
}

class BundleDisplayNameTest : public ::testing::TestWithParam<NamedBundle> {
  protected:
    TemporaryDirectory directory;
};

TEST_P(BundleDisplayNameTest, DisplayNameThenNameThenTheFileNameWithoutApp) {
    const NamedBundle& row = GetParam();
    std::filesystem::path bundle = directory.path() / row.directory;
    std::filesystem::create_directories(bundle / "Contents");
    if (row.keys != nullptr) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before displayName() reads it.
        std::ofstream(bundle / "Contents" / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            << row.keys << "\n</dict>\n</plist>\n";
    }

    EXPECT_EQ(platform::Bundle(bundle).displayName(), row.expected);
    // A trailing separator names the same directory.
    EXPECT_EQ(platform::Bundle(bundle.string() + "/").displayName(), row.expected);
}

// The first row lists CFBundleName first and still expects the display name, so the order within
// the file does not decide. A name that is empty or no string is passed over: the integer 3 and
// the empty array lead to the directory's name. A directory called just ".app" keeps it, as
// nothing would be left without the suffix.
INSTANTIATE_TEST_SUITE_P(
    Names, BundleDisplayNameTest,
    ::testing::Values(NamedBundle{"displayNameFirst", "Remove Kiv.app",
                                  "<key>CFBundleName</key><string>Remove Kiv</string>"
                                  "<key>CFBundleDisplayName</key><string>Kiv entfernen \u2603</string>",
                                  "Kiv entfernen \u2603"},
                      NamedBundle{"nameWithoutDisplayName", "Other.app",
                                  "<key>CFBundleName</key><string>Remove Kiv</string>", "Remove Kiv"},
                      NamedBundle{"emptyDisplayNameIsPassedOver", "Other.app",
                                  "<key>CFBundleDisplayName</key><string></string>"
                                  "<key>CFBundleName</key><string>Remove Kiv</string>",
                                  "Remove Kiv"},
                      NamedBundle{"namesThatAreNoStrings", "Kiv Entferner \u00e4.app",
                                  "<key>CFBundleDisplayName</key><integer>3</integer>"
                                  "<key>CFBundleName</key><array/>",
                                  "Kiv Entferner \u00e4"},
                      NamedBundle{"noNames", "Remove Kiv.app",
                                  "<key>CFBundleIdentifier</key><string>io.kiv.x</string>", "Remove Kiv"},
                      NamedBundle{"noInfoPlist", "Remove Kiv.app", nullptr, "Remove Kiv"},
                      NamedBundle{"directoryWithoutAppSuffix", "Tools", nullptr, "Tools"},
                      NamedBundle{"directoryNamedOnlyApp", ".app", nullptr, ".app"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
