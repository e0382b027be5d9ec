// The runtime writer library against real files in a scratch directory.

#include "platform/Date.hpp"
#include "platform/ProcessInfo.hpp"
#include "runtime/RuntimeWriter.hpp"

#include "tests/support/EnvironmentVariable.hpp"
#include "tests/support/FileContents.hpp"
#include "tests/support/Processes.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <regex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using testsupport::namesIn;
using testsupport::permissionsOf;
using testsupport::readWhole;

// A scratch home with no runtime directory yet; the writer must create every level below it.
class RuntimeWriterTest : public ::testing::Test {
  protected:
    testsupport::ScratchDirectory scratch{"kiv-writer"};
    fs::path directory = scratch.path() / "Library/Application Support/Kiv/Runtime";
    kiv::runtime::RuntimeWriter writer{scratch.path(), "Library/Application Support/Kiv/Runtime"};
};

TEST_F(RuntimeWriterTest, EnablingCreatesThePrivateDirectoryAndAFlagOfExactlyYes) {
    const mode_t previous = ::umask(0277); // would leave the owner unable to enter a plain mkdir's result
    const std::error_code error = writer.enableSupervision();
    ::umask(previous);

    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(permissionsOf(directory), 0700u);
    EXPECT_EQ(readWhole(directory / "recovery-enabled"), "yes");
    EXPECT_EQ(namesIn(directory), std::set<std::string>{"recovery-enabled"});
}

TEST_F(RuntimeWriterTest, EnablingTwiceAndDisablingTwiceLeaveNothingBehind) {
    ASSERT_FALSE(writer.enableSupervision());
    ASSERT_FALSE(writer.enableSupervision());
    EXPECT_EQ(readWhole(directory / "recovery-enabled"), "yes");
    EXPECT_EQ(namesIn(directory), std::set<std::string>{"recovery-enabled"});

    EXPECT_FALSE(writer.disableSupervision());
    EXPECT_FALSE(fs::exists(directory / "recovery-enabled"));
    // Off is off: an absent flag (or an absent directory) is what was asked for.
    EXPECT_FALSE(writer.disableSupervision());
    EXPECT_FALSE(kiv::runtime::RuntimeWriter(scratch.path() / "missing").disableSupervision());
    EXPECT_TRUE(namesIn(directory).empty());
}

TEST_F(RuntimeWriterTest, DisablingLeavesTheHeartbeatAlone) {
    ASSERT_FALSE(writer.enableSupervision());
    ASSERT_FALSE(writer.writeHeartbeat(kiv::runtime::Heartbeat{7, 1.0, 2.0}));
    ASSERT_FALSE(writer.disableSupervision());
    EXPECT_EQ(namesIn(directory), std::set<std::string>{"heartbeat.json"});
}

TEST_F(RuntimeWriterTest, HeartbeatIsOneCompactObjectWithPidUptimeTime) {
    ASSERT_FALSE(writer.writeHeartbeat(kiv::runtime::Heartbeat{1234, 56.25, 1700000000.5}));
    EXPECT_EQ(readWhole(directory / "heartbeat.json"), R"({"pid":1234,"uptime":56.25,"time":1700000000.5})");
    EXPECT_EQ(permissionsOf(directory), 0700u);
    EXPECT_EQ(namesIn(directory), std::set<std::string>{"heartbeat.json"});
}

TEST_F(RuntimeWriterTest, HeartbeatKeepsFullPrecisionAndLargePids) {
    const kiv::runtime::Heartbeat heartbeat{4194304, 123456.789012345678, 1712345678.123456789};
    ASSERT_FALSE(writer.writeHeartbeat(heartbeat));
    const auto record = nlohmann::json::parse(readWhole(directory / "heartbeat.json"));
    EXPECT_EQ(record.at("pid").get<std::int64_t>(), heartbeat.pid);
    EXPECT_EQ(record.at("uptime").get<double>(), heartbeat.uptime);
    EXPECT_EQ(record.at("time").get<double>(), heartbeat.time);
}

TEST_F(RuntimeWriterTest, DefaultHeartbeatIsThisProcessStampedNowOnBothClocks) {
    const double uptimeBefore = platform::ProcessInfo::systemUptime();
    const double timeBefore = platform::Date::now().timeIntervalSince1970;
    ASSERT_FALSE(writer.writeHeartbeat());
    const double uptimeAfter = platform::ProcessInfo::systemUptime();
    const double timeAfter = platform::Date::now().timeIntervalSince1970;

    const auto record = nlohmann::json::parse(readWhole(directory / "heartbeat.json"));
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record.size(), 3u);
    ASSERT_TRUE(record.at("pid").is_number_integer());
    EXPECT_EQ(record.at("pid").get<std::int64_t>(), static_cast<std::int64_t>(::getpid()));
    EXPECT_GE(record.at("uptime").get<double>(), uptimeBefore);
    EXPECT_LE(record.at("uptime").get<double>(), uptimeAfter);
    EXPECT_GE(record.at("time").get<double>(), timeBefore);
    EXPECT_LE(record.at("time").get<double>(), timeAfter);
}

// A rewrite replaces the file rather than rewriting it in place: a reader that opened the old record
// still reads it whole, and the name then holds the new record whole.
TEST_F(RuntimeWriterTest, RewriteReplacesTheFileAndLeavesNoTemporaryName) {
    ASSERT_FALSE(writer.writeHeartbeat(kiv::runtime::Heartbeat{1, 10.0, 100.0}));
    const std::string first = readWhole(directory / "heartbeat.json");

    const int reader = ::open((directory / "heartbeat.json").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (int beat = 2; beat <= 20; ++beat) {
        ASSERT_FALSE(writer.writeHeartbeat(kiv::runtime::Heartbeat{beat, 10.0 * beat, 100.0 * beat}));
    }
    char buffer[256] = {};
    const ssize_t length = ::read(reader, buffer, sizeof buffer);
    ASSERT_EQ(::close(reader), 0);
    EXPECT_EQ(std::string(buffer, length > 0 ? static_cast<std::size_t>(length) : 0), first);

    EXPECT_EQ(readWhole(directory / "heartbeat.json"), R"({"pid":20,"uptime":200.0,"time":2000.0})");
    EXPECT_EQ(namesIn(directory), std::set<std::string>{"heartbeat.json"});
}

TEST_F(RuntimeWriterTest, RemovingTheHeartbeatIsIdempotent) {
    ASSERT_FALSE(writer.writeHeartbeat());
    EXPECT_FALSE(writer.removeHeartbeat());
    EXPECT_FALSE(fs::exists(directory / "heartbeat.json"));
    EXPECT_FALSE(writer.removeHeartbeat());
}

TEST_F(RuntimeWriterTest, AnExistingDirectoryIsUsedAsItIs) {
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms(0750));
    ASSERT_FALSE(writer.enableSupervision());
    EXPECT_EQ(permissionsOf(directory), 0750u);
    EXPECT_EQ(readWhole(directory / "recovery-enabled"), "yes");
}

// Failures come back as error codes, keep the previous state and leave no temporary file, also for a
// privileged user (these are not permission failures).
TEST_F(RuntimeWriterTest, AFileWhereTheDirectoryShouldBeIsAFailure) {
    fs::create_directories(directory.parent_path());
    std::ofstream(directory) << "not a directory";
    EXPECT_EQ(writer.enableSupervision(), std::make_error_code(std::errc::not_a_directory));
    EXPECT_TRUE(writer.writeHeartbeat());
    EXPECT_EQ(readWhole(directory), "not a directory");
}

TEST_F(RuntimeWriterTest, AFailedRenameKeepsNothingButWhatWasThere) {
    ASSERT_FALSE(writer.enableSupervision());
    // A non-empty directory under the heartbeat's name: the rename over it must fail.
    fs::create_directories(directory / "heartbeat.json" / "occupied");
    EXPECT_TRUE(writer.writeHeartbeat());
    EXPECT_EQ(namesIn(directory), (std::set<std::string>{"heartbeat.json", "recovery-enabled"}));
    EXPECT_TRUE(fs::is_directory(directory / "heartbeat.json" / "occupied"));
    EXPECT_EQ(readWhole(directory / "recovery-enabled"), "yes");
    // Removing it is refused too, and reported.
    EXPECT_TRUE(writer.removeHeartbeat());
}

// A full disk as the writer meets it: each write gets two bytes into the temporary file and then
// fails (RLIMIT_FSIZE, in a child so that the limit ends with it). Every failed write, a beat after
// beat, takes its temporary file with it, and the files as they were stay whole.
TEST_F(RuntimeWriterTest, WritesThatFailPartWayLeaveNoTemporaryFile) {
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_FALSE(writer.enableSupervision());
    ASSERT_FALSE(writer.writeHeartbeat(kiv::runtime::Heartbeat{1, 10.0, 100.0}));
    ASSERT_FALSE(writer.disableSupervision());
    const std::string before = readWhole(directory / "heartbeat.json");

    const auto failingWrites = [&] {
        const rlimit twoBytes{2, 2};
        if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &twoBytes) != 0) {
            _exit(2);
        }
        const std::error_code fileTooLarge = std::make_error_code(std::errc::file_too_large);
        for (int beat = 2; beat <= 4; ++beat) {
            if (writer.writeHeartbeat(kiv::runtime::Heartbeat{beat, 10.0 * beat, 100.0 * beat}) !=
                fileTooLarge) {
                _exit(3);
            }
        }
        _exit(writer.enableSupervision() == fileTooLarge ? 0 : 4);
    };
    EXPECT_EXIT(failingWrites(), ::testing::ExitedWithCode(0), "");

    EXPECT_EQ(namesIn(directory), std::set<std::string>{"heartbeat.json"});
    EXPECT_EQ(readWhole(directory / "heartbeat.json"), before);
}

// The runtime directory lies below the home: the writer makes the levels between the two, never the
// home itself. A home that is missing (a removed scratch home, a home on an unmounted volume) or a
// file is reported and left as it is.
TEST_F(RuntimeWriterTest, TheHomeIsNeverMade) {
    const struct {
        const char* name;
        bool homeIsAFile;
        std::error_code expected;
    } cases[] = {
        {"missing home", false, std::make_error_code(std::errc::no_such_file_or_directory)},
        {"a file as home", true, std::make_error_code(std::errc::not_a_directory)},
    };
    for (const auto& homeCase : cases) {
        SCOPED_TRACE(homeCase.name);
        const fs::path home = scratch.path() / homeCase.name;
        if (homeCase.homeIsAFile) {
            std::ofstream(home) << "not a home";
        }
        const kiv::runtime::RuntimeWriter below(home, "Library/Application Support/Kiv/Runtime");
        EXPECT_EQ(below.enableSupervision(), homeCase.expected);
        EXPECT_EQ(below.writeHeartbeat(), homeCase.expected);
        EXPECT_EQ(fs::exists(home), homeCase.homeIsAFile);
    }
    // The current user's, as the application makes it: the same below $HOME.
    {
        const testsupport::EnvironmentVariable home("HOME", (scratch.path() / "missing home").c_str());
        EXPECT_EQ(kiv::runtime::RuntimeWriter().enableSupervision(),
                  std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // A runtime directory named alone is made alone: its parent plays the home.
    const kiv::runtime::RuntimeWriter alone(scratch.path() / "missing home/Runtime");
    EXPECT_EQ(alone.enableSupervision(), std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(fs::exists(scratch.path() / "missing home"));
    EXPECT_EQ(namesIn(scratch.path()), std::set<std::string>{"a file as home"});
}

// Makes, in this process, every close() of descriptor `lowest` or above fail with EIO without closing
// it: what a network file system reports when it could not write the data back. Only for a child that
// ends after the write (a seccomp filter lasts for the process).
bool failClosesFrom(int lowest) {
    // The descriptor's low 32 bits, which hold the whole int.
    constexpr std::uint32_t fdOffset = offsetof(seccomp_data, args[0]) +
                                       (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(std::uint32_t) : 0);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, fdOffset),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<std::uint32_t>(lowest), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// A close that fails is a failed write (the data may not be there): the write reports it, the name
// keeps what it held, and the temporary file goes.
TEST_F(RuntimeWriterTest, AFailedCloseFailsTheWriteAndLeavesNothing) {
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_FALSE(writer.writeHeartbeat(kiv::runtime::Heartbeat{1, 10.0, 100.0}));
    const std::string before = readWhole(directory / "heartbeat.json");

    const auto failingCloses = [&] {
        // The lowest free descriptor, which the temporary file gets next.
        const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (next < 0 || ::close(next) != 0 || !failClosesFrom(next)) {
            _exit(2);
        }
        const std::error_code io(EIO, std::generic_category());
        if (writer.writeHeartbeat(kiv::runtime::Heartbeat{2, 20.0, 200.0}) != io) {
            _exit(3);
        }
        _exit(writer.enableSupervision() == io ? 0 : 4);
    };
    EXPECT_EXIT(failingCloses(), ::testing::ExitedWithCode(0), "");

    EXPECT_EQ(namesIn(directory), std::set<std::string>{"heartbeat.json"});
    EXPECT_EQ(readWhole(directory / "heartbeat.json"), before);
}

// The temporary file is made beside its target, so that the rename stays within one file system:
// with TMPDIR on another one (tmpfs here, the home on disk, or the other way round) every write still
// succeeds, and nothing lands in TMPDIR.
TEST_F(RuntimeWriterTest, TemporaryFilesLieBesideTheirTargetsNotInTmpdir) {
    struct stat home {};
    ASSERT_EQ(::stat(scratch.path().c_str(), &home), 0);
    std::optional<testsupport::ScratchDirectory> elsewhere;
    for (const char* base : {"/dev/shm", "/var/tmp", "/tmp"}) {
        struct stat candidate {};
        if (::stat(base, &candidate) == 0 && candidate.st_dev != home.st_dev) {
            const testsupport::EnvironmentVariable at("TMPDIR", base);
            elsewhere.emplace("kiv-writer-tmpdir");
            break;
        }
    }
    if (!elsewhere) {
        GTEST_SKIP() << "no directory on another file system than " << scratch.path();
    }
    const testsupport::EnvironmentVariable tmpdir("TMPDIR", elsewhere->path().c_str());
    const fs::path autostart = scratch.path() / ".config/autostart";

    EXPECT_FALSE(writer.enableSupervision());
    EXPECT_FALSE(writer.writeHeartbeat());
    EXPECT_FALSE(kiv::runtime::registerGuardianAtLogin("/opt/Kiv.app/Contents/Library/LoginItems/Kiv "
                                                       "Guardian.app/Contents/MacOS/Kiv Guardian",
                                                       autostart));
    EXPECT_EQ(namesIn(directory), (std::set<std::string>{"heartbeat.json", "recovery-enabled"}));
    EXPECT_EQ(namesIn(autostart), std::set<std::string>{"kiv-guardian.desktop"});
    EXPECT_TRUE(namesIn(elsewhere->path()).empty());
}

// The flag records a choice, so it must survive a power loss once enableSupervision() has returned:
// its data is synced before the rename and its directory after it. Only a trace of the system calls
// shows that: strace follows a child from just before the write to its end.
TEST_F(RuntimeWriterTest, TheFlagIsSyncedThenRenamedAndItsDirectorySynced) {
    ASSERT_TRUE(fs::is_regular_file("/usr/bin/strace")) << "scripts/install-dependencies.sh installs strace";
    fs::create_directories(directory);
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Under Yama's ptrace scope 1 a sibling may trace this process only when it says so.
        (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1) {
            _exit(2);
        }
        _exit(writer.enableSupervision() ? 3 : 0);
    }
    ASSERT_EQ(::close(go[0]), 0);
    const fs::path log = scratch.path() / "enable.strace";
    const std::string pid = std::to_string(child);
    const char* const arguments[] = {
        "strace",    "-qq", "-s",        "4096", "-o",
        log.c_str(), "-p",  pid.c_str(), "-e",   "trace=openat,rename,renameat,renameat2,fsync,fdatasync",
        nullptr};
    pid_t tracer = 0;
    const int spawned = ::posix_spawn(&tracer, "/usr/bin/strace", nullptr, nullptr,
                                      const_cast<char* const*>(arguments), environ);
    const bool attached = spawned == 0 && testsupport::waitUntil([&] {
                              return testsupport::statusNumber(child, "TracerPid").value_or(0) != 0;
                          });
    EXPECT_TRUE(attached) << "strace did not attach";
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ASSERT_EQ(::close(go[1]), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_THAT(status, testsupport::ExitedWith(0));
    if (spawned == 0) {
        ASSERT_EQ(::waitpid(tracer, &status, 0), tracer);
        EXPECT_THAT(status, testsupport::ExitedWith(0));
    }
    ASSERT_TRUE(attached);

    // The calls that matter, in their order: the temporary file's descriptor synced, the rename onto
    // "recovery-enabled", then the directory opened and its descriptor synced.
    const std::string trace = readWhole(log);
    const std::regex temporaryOpen(R"(openat\([^,]*, "[^"]*/\.recovery-enabled\.[^"]*", [^)]*\) = (\d+))");
    const std::regex rename(R"(rename(at2?)?\(.*"[^"]*/\.recovery-enabled\.[^"]*",.*")" + directory.string() +
                            R"(/recovery-enabled".*\) = 0)");
    const std::regex directoryOpen(R"(openat\([^,]*, ")" + directory.string() +
                                   R"(", [^)]*O_DIRECTORY[^)]*\) = (\d+))");
    // strace pads the result to a column.
    const auto synced = [](const std::string& fd) { return std::regex(R"(fsync\()" + fd + R"(\) +=\s*0)"); };
    std::smatch match;
    ASSERT_TRUE(std::regex_search(trace, match, temporaryOpen)) << trace;
    const std::string afterOpen = match.suffix();
    ASSERT_TRUE(std::regex_search(afterOpen, match, synced(match[1]))) << trace;
    const std::string afterSync = match.suffix();
    ASSERT_TRUE(std::regex_search(afterSync, match, rename)) << trace;
    const std::string afterRename = match.suffix();
    ASSERT_TRUE(std::regex_search(afterRename, match, directoryOpen)) << trace;
    const std::string afterDirectoryOpen = match.suffix();
    EXPECT_TRUE(std::regex_search(afterDirectoryOpen, synced(match[1]))) << trace;
}

} // namespace
