// RunningApplication on the real /proc: scratch bundles holding a copy of the helper program, started
// as children of the test so that every one of them is killed and reaped by its fixture.

#include "platform/RunningApplication.hpp"
#include "tests/platform/PlatformTestSupport.hpp"
#include "tests/support/FileContents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using platform::RunningApplication;
using namespace platformtest;

std::vector<pid_t> pidsOf(const std::vector<RunningApplication>& applications) {
    std::vector<pid_t> pids;
    for (const RunningApplication& application : applications) {
        pids.push_back(application.processIdentifier());
    }
    return pids;
}

std::filesystem::path resolved(const std::filesystem::path& path) {
    return std::filesystem::weakly_canonical(path);
}

class RunningApplicationTest : public ::testing::Test {
  protected:
    TemporaryDirectory directory;
};

class RunningApplicationFormatTest : public RunningApplicationTest,
                                     public ::testing::WithParamInterface<PlistFormat> {};

TEST_P(RunningApplicationFormatTest, ListsEveryProcessOfTheBundleInAscendingOrder) {
    ScratchBundle bundle = makeBundle(directory.path(), "Listed", uniqueIdentifier("listed"), GetParam());
    ChildProcess first(bundle.executable);
    ChildProcess second(bundle.executable, {"--background"});

    std::vector<RunningApplication> applications =
        RunningApplication::runningApplications(bundle.identifier).all();

    std::vector<pid_t> expected{first.pid(), second.pid()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pidsOf(applications), expected);
    for (const RunningApplication& application : applications) {
        ASSERT_TRUE(application.bundleURL().has_value());
        EXPECT_EQ(*application.bundleURL(), resolved(bundle.location));
    }
}

INSTANTIATE_TEST_SUITE_P(InfoPlistFormats, RunningApplicationFormatTest,
                         ::testing::Values(PlistFormat::xml, PlistFormat::binary),
                         [](const auto& info) { return info.param == PlistFormat::xml ? "xml" : "binary"; });

TEST_F(RunningApplicationTest, OnlyExecutablesInContentsMacOSOfABundleWithThatIdentifierCount) {
    std::string identifier = uniqueIdentifier("wanted");
    ScratchBundle wanted = makeBundle(directory.path(), "Wanted", identifier);
    ScratchBundle other = makeBundle(directory.path(), "Other", uniqueIdentifier("other"));
    // The same bundle, but executables outside Contents/MacOS itself.
    std::filesystem::create_directories(wanted.location / "Contents" / "MacOS" / "sub");
    std::filesystem::create_directories(wanted.location / "Contents" / "Resources");
    std::filesystem::copy_file(helperProgram(), wanted.location / "Contents" / "MacOS" / "sub" / "helper");
    std::filesystem::copy_file(helperProgram(), wanted.location / "Contents" / "Resources" / "helper");
    // A bundle whose Info.plist names no identifier at all.
    ScratchBundle anonymous = makeBundle(directory.path(), "Anonymous", "");

    ChildProcess inBundle(wanted.executable);
    ChildProcess otherBundle(other.executable);
    ChildProcess nested(wanted.location / "Contents" / "MacOS" / "sub" / "helper");
    ChildProcess resources(wanted.location / "Contents" / "Resources" / "helper");
    ChildProcess outsideAnyBundle(helperProgram());
    ChildProcess withoutIdentifier(anonymous.executable);

    EXPECT_EQ(pidsOf(RunningApplication::runningApplications(identifier).all()),
              std::vector<pid_t>{inBundle.pid()});
    EXPECT_EQ(pidsOf(RunningApplication::runningApplications(other.identifier).all()),
              std::vector<pid_t>{otherBundle.pid()});
    EXPECT_TRUE(RunningApplication::runningApplications("").all().empty());
}

TEST_F(RunningApplicationTest, ZombiesAndReapedProcessesAreNotListed) {
    ScratchBundle bundle = makeBundle(directory.path(), "Zombie", uniqueIdentifier("zombie"));
    ChildProcess child(bundle.executable);
    ASSERT_EQ(pidsOf(RunningApplication::runningApplications(bundle.identifier).all()),
              std::vector<pid_t>{child.pid()});

    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return processState(child.pid()) == 'Z'; }))
        << "the child never became a zombie";
    EXPECT_TRUE(RunningApplication::runningApplications(bundle.identifier).all().empty());

    ASSERT_TRUE(child.reap().has_value());
    EXPECT_TRUE(RunningApplication::runningApplications(bundle.identifier).all().empty());
}

TEST_F(RunningApplicationTest, ForceTerminateKillsTheListedProcess) {
    ScratchBundle bundle = makeBundle(directory.path(), "Killed", uniqueIdentifier("killed"));
    ChildProcess child(bundle.executable);
    std::vector<RunningApplication> applications =
        RunningApplication::runningApplications(bundle.identifier).all();
    ASSERT_EQ(applications.size(), 1u);

    EXPECT_TRUE(applications.front().forceTerminate());

    std::optional<int> status = child.reap();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_TRUE(RunningApplication::runningApplications(bundle.identifier).all().empty());
}

TEST_F(RunningApplicationTest, IsStoppedOnlyFromSigstopToSigcontAndNeverOnceEnded) {
    ScratchBundle bundle = makeBundle(directory.path(), "Stopped", uniqueIdentifier("stopped"));
    ChildProcess child(bundle.executable);
    std::vector<RunningApplication> applications =
        RunningApplication::runningApplications(bundle.identifier).all();
    ASSERT_EQ(applications.size(), 1u);
    const RunningApplication& application = applications.front();
    EXPECT_FALSE(application.isStopped());

    ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return processState(child.pid()) == 'T'; })) << "the child never stopped";
    EXPECT_TRUE(application.isStopped());

    ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
    ASSERT_TRUE(waitUntil([&] { return processState(child.pid()) != 'T'; })) << "the child never went on";
    EXPECT_FALSE(application.isStopped());

    // Stopped again and then killed: a zombie, and then gone, is not stopped.
    ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
    ASSERT_TRUE(waitUntil([&] { return processState(child.pid()) == 'T'; }));
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    ASSERT_TRUE(child.reap().has_value());
    EXPECT_FALSE(application.isStopped());
}

TEST_F(RunningApplicationTest, AnApplicationWhoseProcessHasEndedIsNeverSignalled) {
    ScratchBundle bundle = makeBundle(directory.path(), "Stale", uniqueIdentifier("stale"));
    std::vector<RunningApplication> applications;
    {
        ChildProcess child(bundle.executable);
        applications = RunningApplication::runningApplications(bundle.identifier).all();
        ASSERT_EQ(applications.size(), 1u);
    } // killed and reaped: its identifier is free for the system to hand out again

    // Through the pidfd the signal can only reach the process that was listed, which is gone.
    EXPECT_FALSE(applications.front().forceTerminate());
}

TEST_F(RunningApplicationTest, AnExecutableRemovedOrReplacedOnDiskStillCountsAtItsPath) {
    ScratchBundle bundle = makeBundle(directory.path(), "Replaced", uniqueIdentifier("replaced"));
    ChildProcess child(bundle.executable);

    std::filesystem::remove(bundle.executable);
    std::vector<RunningApplication> afterRemoval =
        RunningApplication::runningApplications(bundle.identifier).all();
    ASSERT_EQ(pidsOf(afterRemoval), std::vector<pid_t>{child.pid()});
    EXPECT_EQ(*afterRemoval.front().bundleURL(), resolved(bundle.location));

    // An update puts a new file at the path: the old process still counts, once.
    std::filesystem::copy_file(helperProgram(), bundle.executable);
    EXPECT_EQ(pidsOf(RunningApplication::runningApplications(bundle.identifier).all()),
              std::vector<pid_t>{child.pid()});

    // And forceTerminate still reaches it.
    EXPECT_TRUE(afterRemoval.front().forceTerminate());
    std::optional<int> status = child.reap();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status));
}

// A listed process stays known through its pidfd until a listing finds that it has ended; a copy of
// the application keeps the handle open as long as it lives.
TEST_F(RunningApplicationTest, PidfdsAreHeldWhileTheProcessesAreKnownAndReleasedOnceTheyEnd) {
    ScratchBundle bundle = makeBundle(directory.path(), "Handles", uniqueIdentifier("handles"));
    auto first = std::make_unique<ChildProcess>(bundle.executable);
    auto second = std::make_unique<ChildProcess>(bundle.executable);
    int before = openDescriptorCount();

    std::optional<RunningApplication> kept;
    {
        std::vector<RunningApplication> applications =
            RunningApplication::runningApplications(bundle.identifier).all();
        ASSERT_EQ(applications.size(), 2u);
        EXPECT_EQ(openDescriptorCount(), before + 2); // one pidfd per listed process, none left from the scan
        kept = applications.front();
    }
    EXPECT_EQ(openDescriptorCount(), before + 2); // both still known
    first.reset();                                // killed and reaped
    EXPECT_EQ(pidsOf(RunningApplication::runningApplications(bundle.identifier).all()),
              std::vector<pid_t>{second->pid()});
    EXPECT_EQ(openDescriptorCount(), before + 2); // the second's, and the one `kept` holds
    EXPECT_FALSE(kept->forceTerminate());         // its process is gone: nothing else is hit
    kept.reset();
    EXPECT_EQ(openDescriptorCount(), before + 1);
    second.reset();
    EXPECT_TRUE(RunningApplication::runningApplications(bundle.identifier).all().empty());
    EXPECT_EQ(openDescriptorCount(), before);
}

// Copies of one application at several locations: a listing for one location produces that
// location's copies in the full list's order, and takes no handle for the others; the full list still
// has every copy, the known ones first.
TEST_F(RunningApplicationTest, AListingForOneLocationLeavesCopiesElsewhereAlone) {
    const std::string identifier = uniqueIdentifier("copies");
    ScratchBundle elsewhere = makeBundle(directory.path(), "Elsewhere", identifier);
    ScratchBundle own = makeBundle(directory.path(), "Own", identifier);
    ChildProcess firstElsewhere(elsewhere.executable);
    ChildProcess secondElsewhere(elsewhere.executable);
    ChildProcess ownCopy(own.executable);
    // A look at a location from which nothing runs makes the exec watch's one descriptor, held for the
    // life of the process, and nothing else.
    ASSERT_TRUE(
        RunningApplication::runningApplications(identifier, directory.path() / "None.app").all().empty());
    const int before = openDescriptorCount();

    for (int look = 0; look < 2; ++look) { // fresh, then known
        EXPECT_EQ(pidsOf(RunningApplication::runningApplications(identifier, resolved(own.location)).all()),
                  std::vector<pid_t>{ownCopy.pid()});
        EXPECT_EQ(openDescriptorCount(), before + 1); // its pidfd alone
    }
    // A spelling with a trailing separator and a "." names the same location.
    EXPECT_EQ(
        pidsOf(RunningApplication::runningApplications(identifier, resolved(own.location) / "." / "").all()),
        std::vector<pid_t>{ownCopy.pid()});

    std::vector<pid_t> others{firstElsewhere.pid(), secondElsewhere.pid()};
    std::sort(others.begin(), others.end());
    EXPECT_EQ(pidsOf(RunningApplication::runningApplications(identifier).all()),
              (std::vector<pid_t>{ownCopy.pid(), others[0], others[1]}));
    EXPECT_EQ(pidsOf(RunningApplication::runningApplications(identifier, resolved(elsewhere.location)).all()),
              others);
    EXPECT_TRUE(RunningApplication::runningApplications("", resolved(own.location)).all().empty());
}

// ---- The Info.plist cache --------------------------------------------------------------------------

struct InfoPlistChange {
    const char* name;
    const char* before;
    const char* after;
    bool keepModificationTime;
};
void PrintTo(const InfoPlistChange& change, std::ostream* out) {
    *out << change.name;
}

class InfoPlistCacheTest : public RunningApplicationTest,
                           public ::testing::WithParamInterface<InfoPlistChange> {};

timespec modificationTime(const std::filesystem::path& file) {
    struct stat status {};
    EXPECT_EQ(stat(file.c_str(), &status), 0);
    return status.st_mtim;
}

void setModificationTime(const std::filesystem::path& file, timespec time) {
    timespec times[2] = {{0, UTIME_OMIT}, time};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Rewrites the file in place (same inode), as an editor that truncates and writes would.
void rewriteInPlace(const ScratchBundle& bundle, const std::string& identifier) {
    std::filesystem::path file = bundle.location / "Contents" / "Info.plist";
    TemporaryDirectory scratch;
    writeInfoPlist(scratch.path(), identifier, "helper", PlistFormat::xml);
    const std::string bytes = testsupport::readWhole(scratch.path() / "Contents" / "Info.plist");
    std::ofstream out(file, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.flush());
}

TEST_P(InfoPlistCacheTest, ARescanSeesTheChangedIdentifierAfterEveryRewrite) {
    const InfoPlistChange& change = GetParam();
    std::string base = uniqueIdentifier("cached");
    std::string before = base + "." + change.before;
    std::string after = base + "." + change.after;
    ScratchBundle bundle = makeBundle(directory.path(), "Cached", before);
    ChildProcess child(bundle.executable);
    std::filesystem::path file = bundle.location / "Contents" / "Info.plist";
    ASSERT_EQ(RunningApplication::runningApplications(before).all().size(), 1u); // now cached

    timespec originalTime = modificationTime(file);
    rewriteInPlace(bundle, after);
    if (change.keepModificationTime) {
        setModificationTime(file, originalTime);
    } else {
        // Some file systems stamp with a coarse clock: make the change of time certain.
        setModificationTime(file, timespec{originalTime.tv_sec + 10, originalTime.tv_nsec});
    }
    // Whatever else stays, the rewrite moves the change time: the file is read again.
    EXPECT_TRUE(RunningApplication::runningApplications(before).all().empty());
    EXPECT_EQ(pidsOf(RunningApplication::runningApplications(after).all()), std::vector<pid_t>{child.pid()});
}

INSTANTIATE_TEST_SUITE_P(
    Changes, InfoPlistCacheTest,
    ::testing::Values(InfoPlistChange{"otherSizeSameTime", "short", "much.longer", true},
                      InfoPlistChange{"sameSizeOtherTime", "aaaa", "bbbb", false},
                      InfoPlistChange{"otherSizeOtherTime", "short", "much.longer", false},
                      InfoPlistChange{"sameSizeSameTimeOtherChangeTime", "aaaa", "bbbb", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunningApplicationTest, AFileReplacedByRenameIsReadAgain) {
    std::string base = uniqueIdentifier("renamed");
    std::string before = base + ".a";
    std::string after = base + ".b";
    ScratchBundle bundle = makeBundle(directory.path(), "Renamed", before, PlistFormat::binary);
    ChildProcess child(bundle.executable);
    std::filesystem::path file = bundle.location / "Contents" / "Info.plist";
    ASSERT_EQ(RunningApplication::runningApplications(before).all().size(), 1u);

    // Same size and time, but a new file (inode) put in place atomically, the way installers do.
    timespec originalTime = modificationTime(file);
    TemporaryDirectory scratch;
    writeInfoPlist(scratch.path(), after, "helper", PlistFormat::binary);
    std::filesystem::path replacement = bundle.location / "Contents" / "Info.plist.new";
    std::filesystem::copy_file(scratch.path() / "Contents" / "Info.plist", replacement);
    setModificationTime(replacement, originalTime);
    std::filesystem::rename(replacement, file);

    EXPECT_TRUE(RunningApplication::runningApplications(before).all().empty());
    EXPECT_EQ(pidsOf(RunningApplication::runningApplications(after).all()), std::vector<pid_t>{child.pid()});
}

} // namespace
