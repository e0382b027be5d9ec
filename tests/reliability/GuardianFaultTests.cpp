// Faults against the guardian: each case starts the guardian (see below) from its own copy of
// Kiv.app with its own HOME (GuardianE2eSupport.hpp), throws one fault at it and checks what must hold
// afterwards. Every case is bounded by the deadlines of its waits and ends every process it started
// (the fixture's TearDown kills and reaps everything below the scratch directory).
//
//   fault                                          what must hold
//   Kiv exits at once at every start               at most one launch per 5 s cooldown over 60 s;
//                                                  descriptors, threads and memory flat
//   Kiv stopped (SIGSTOP)                          killed after its grace like a hung one, replaced
//   heartbeat of another pid, or only "time"       judged as the readers do: no age, so a kill after
//                                                  the grace; "pid" with only "time" is a fresh beat
//   heartbeat rewritten in place, 500 times a s    the guardian keeps ticking and never crashes
//   heartbeat's open failing with ESTALE (strace)  once, or ten times every other read: a healthy
//                                                  Kiv is not killed; every read from then on: killed
//                                                  a grace period after the first failure
//   heartbeat's open failing with ESTALE for good  one kill; the Kiv launched after it lives on
//   flag's open failing with EIO, Kiv hung         the ticks skip for a grace period, then go on:
//                                                  the hung Kiv replaced; "no" still ends the guardian
//   two copies of Kiv in one HOME, each with its   no healthy Kiv killed over 150 s; a hung one beside
//   own guardian                                   the healthy copy replaced a grace period after it hung
//   FIFO, link to /dev/zero, 1 GiB sparse file,    every tick still ends at once; the flag going off
//   directory under either file name               still ends the guardian
//   runtime directory missing, unreadable, a file  the guardian ends with status 0
//   Kiv's executable missing or not executable     one launch request per cooldown and nothing else;
//                                                  restored, Kiv comes back
//   Kiv.app's Info.plist names another identifier  the running instance no longer counts
//   descriptor limit below what is open            no crash; supervision resumes once it is raised
//   guardian stopped past the wake threshold       a wake: no kill at once, the hung Kiv killed 60 s on
//   a hundred launches on the platform layer       no descriptor, thread or child left over
//   Kiv daemonizes (forks, the parent exits)       one relaunch after a SIGKILL; the stopped child
//                                                  killed after its grace
//   Kiv's exec still under way at a tick (beside   found: no launch after it, killed when stopped
//   a crash loop of the guardian's launches)
//   Kiv non-dumpable, started by hand (as an       no launch; killed when stopped
//   ordinary user only)
//
// The guardian here is the test build of the installed one whose supervision timings are all scaled
// by one factor (KIV_RELIABILITY_TIME_SCALE in tests/CMakeLists.txt; this file compiles with the same
// factor, so every wait taken from guardian/SupervisionTimings.hpp matches it). Durations in comments
// are those at the real timings (3 s tick, 5 s cooldown, 12 s wake threshold, 60 s grace); every
// case's timeline keeps its proportions and runs in that fraction of the time. ctest runs the cases in
// parallel. Every wait is a poll with a deadline.

#include "tests/e2e/GuardianE2eSupport.hpp"

#include "contract/MainApplication.hpp"
#include "guardian/SupervisionTimings.hpp"
#include "platform/Date.hpp"
#include "platform/Posix.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/RunningApplication.hpp"
#include "platform/Workspace.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A process that the guardian launched, ended, and was reaped by the test (the child subreaper).
struct Reaped {
    pid_t pid = 0;
    int status = 0;
};

// Processes whose parent is `parent` and that have ended but were not reaped.
std::vector<pid_t> zombieChildrenOf(pid_t parent) {
    std::vector<pid_t> zombies;
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (statusNumber(pid, "PPid") == std::optional<long>(parent) && processState(pid) == 'Z') {
            zombies.push_back(pid);
        }
    }
    return zombies;
}

// The descriptors of `pid` that hold anything but a live process: a process's listing keeps a pidfd for
// every live application of its user with Kiv's identifier (other tests' included), which is no leak;
// a pidfd of a process that has ended, or any other descriptor, counts.
std::vector<std::string> heldDescriptors(pid_t pid) {
    std::vector<std::string> held;
    std::error_code error;
    const fs::path directory = "/proc/" + std::to_string(pid) + "/fd";
    for (fs::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code unreadable;
        const std::string target = fs::read_symlink(entry->path(), unreadable).string();
        if (target == "anon_inode:[pidfd]") {
            const std::string info =
                readText("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->path().filename().string())
                    .value_or("");
            const std::size_t at = info.find("\nPid:");
            const long targetPid = at == std::string::npos ? -1 : std::stol(info.substr(at + 5));
            if (targetPid > 0 && isLive(static_cast<pid_t>(targetPid))) {
                continue;
            }
        }
        held.push_back(entry->path().filename().string() + " -> " + target);
    }
    return held;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Resident memory of `pid` in KiB (VmRSS), -1 when unreadable.
long residentKiB(pid_t pid) {
    return statusNumber(pid, "VmRSS").value_or(-1);
}

std::string heartbeatText(const nlohmann::json& record) {
    return record.dump();
}

// Writes `text` to `path` the way Kiv does: a temporary name beside it, then a rename.
void replaceAtomically(const fs::path& path, const std::string& text) {
    fs::path temporary = path;
    temporary.replace_filename(".").concat(path.filename().string()).concat(".test");
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::error_code ignored;
    fs::rename(temporary, path, ignored);
}

class FaultTest : public GuardianE2e {
  protected:
    void SetUp() override {
        GuardianE2e::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        originalKiv = scratch / "original-Kiv";
        fs::copy_file(kivExecutable, originalKiv);
        // The guardian at scaled timings takes the installed one's place in this copy of Kiv.app
        // (a copy, not a link: the guardian finds its bundle from its own executable's location).
        fs::remove(guardianExecutable);
        fs::copy_file(KIV_SCALED_GUARDIAN, guardianExecutable);
        fs::permissions(guardianExecutable, fs::perms(0755));
    }

    void TearDown() override {
        stopTracingLaunchDecisions();
        // Whatever a case planted under the runtime files' names goes before the fixture looks for
        // stray files below HOME.
        std::error_code ignored;
        if (!runtimeDirectory.empty()) {
            (void)::chmod(runtimeDirectory.c_str(), 0700);
        }
        for (const fs::path& path : planted) {
            fs::remove_all(path, ignored);
        }
        GuardianE2e::TearDown();
    }

    // For a case that compares the guardian's resident memory over time; call before the guardian
    // starts. In the sanitizer build the guardian is instrumented too, and the quarantine of freed
    // blocks would grow its resident memory with every block it frees, for hundreds of MiB: without it,
    // resident memory shows what the guardian keeps. ASan reads its options at start, so this reaches
    // the processes started after it only.
    static void measureResidentMemory() {
#if defined(__SANITIZE_ADDRESS__)
        const char* options = std::getenv("ASAN_OPTIONS");
        ASSERT_EQ(::setenv("ASAN_OPTIONS",
                           (std::string(options != nullptr ? options : "") + ":quarantine_size_mb=0").c_str(),
                           1),
                  0);
#endif
    }

    // Kiv's executable becomes a shell script; for faults that need no instance to be found.
    void replaceKivWithScript(const std::string& body) {
        fs::remove(kivExecutable);
        writeText(kivExecutable, "#!/bin/sh\n" + body + "\n");
        fs::permissions(kivExecutable, fs::perms(0755));
    }

    void restoreKiv() {
        std::error_code ignored;
        fs::remove(kivExecutable, ignored);
        fs::copy_file(originalKiv, kivExecutable);
        fs::permissions(kivExecutable, fs::perms(0755));
    }

    // For `duration`, reaps every ended process handed to the test other than the guardian: with the
    // guardian's double fork, each launch (also one whose exec fails) ends up here once it ends. Stops
    // early when the guardian has ended, and records its status.
    std::vector<Reaped> reapLaunchesFor(std::chrono::milliseconds duration) {
        std::vector<Reaped> reaped;
        const auto giveUp = Clock::now() + duration;
        while (Clock::now() < giveUp && !guardianStatus) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            int status = 0;
            if (::waitpid(info.si_pid, &status, 0) != info.si_pid) {
                continue;
            }
            if (info.si_pid == guardian) {
                guardianStatus = status;
            } else {
                reaped.push_back({info.si_pid, status});
            }
        }
        return reaped;
    }

    // The guardian has not ended (nor been reaped by reapLaunchesFor).
    bool guardianRuns() const {
        return !guardianStatus && isLive(guardian);
    }

    // The guardian's exit, when it ends within `deadline`, also when reapLaunchesFor saw it.
    std::optional<int> awaitGuardianExit(std::chrono::milliseconds deadline = 15s) {
        if (!guardianStatus) {
            guardianStatus = awaitExit(guardian, deadline);
        }
        return guardianStatus;
    }

    void expectEndedWithStatusZero(std::chrono::milliseconds deadline = 15s) {
        const std::optional<int> status = awaitGuardianExit(deadline);
        ASSERT_TRUE(status.has_value()) << "the guardian kept running";
        EXPECT_THAT(status, ExitedWith(0));
    }

    // A heartbeat record "now" on both clocks, for `pid`.
    static nlohmann::json freshRecord(pid_t pid) {
        return {{"pid", pid},
                {"uptime", platform::ProcessInfo::systemUptime()},
                {"time", platform::Date::now().timeIntervalSince1970}};
    }

    // From now on, strace follows every thread of the guardian (and what they fork) and records when
    // each tick began, by the guardian's open of the recovery flag right after it took the tick's
    // `now`, and when the launch worker forked. Call once the guardian runs.
    void traceLaunchDecisions() {
        ASSERT_TRUE(fs::is_regular_file("/usr/bin/strace"))
            << "scripts/install-dependencies.sh installs strace";
        decisionLog = scratch / "decisions.strace";
        decisionTracer = spawn("/usr/bin/strace",
                               {"-qq", "-f", "-ttt", "-o", decisionLog.string(), "-p",
                                std::to_string(guardian), "-e", "trace=openat,clone,clone3,fork,vfork"},
                               home, scratch / "decisions.stdout", scratch / "decisions.stderr");
        ASSERT_TRUE(eventually([&] { return statusNumber(guardian, "TracerPid") == decisionTracer; }, 15s))
            << "strace did not attach: " << readText(scratch / "decisions.stderr").value_or("");
    }

    // SIGTERM detaches strace from the guardian and its children, and strace writes out its log. In
    // the sanitizer build a process that exits while traced fails LeakSanitizer's check, so the trace
    // ends before the guardian is made to exit.
    void stopTracingLaunchDecisions() {
        if (decisionTracer != 0) {
            (void)::kill(decisionTracer, SIGTERM);
            if (!awaitExit(decisionTracer, 10s)) {
                (void)::kill(decisionTracer, SIGKILL);
                (void)awaitExit(decisionTracer, 10s);
            }
            decisionTracer = 0;
        }
    }

    // Ends the trace and gives the instants (strace's clock, in seconds) of the ticks in which the
    // guardian decided to launch, in order: for each fork of its launch worker, the tick that began
    // last before it. These are the guardian's own decisions, apart from when the system got round to
    // starting or reaping what it launched. Call while the guardian runs: its threads are read from
    // /proc.
    std::vector<double> launchDecisions() {
        stopTracingLaunchDecisions();
        std::set<long> threads;
        std::error_code error;
        const fs::path tasks = "/proc/" + std::to_string(guardian) + "/task";
        for (fs::directory_iterator entry(tasks, error), end; !error && entry != end;
             entry.increment(error)) {
            threads.insert(std::stol(entry->path().filename().string()));
        }
        std::vector<double> decisions;
        std::optional<double> tickBegan;
        std::istringstream log(readText(decisionLog).value_or(""));
        for (std::string line; std::getline(log, line);) {
            std::istringstream fields(line);
            long thread = 0;
            double at = 0.0;
            std::string call;
            if (!(fields >> thread >> at >> call)) {
                continue;
            }
            if (thread == guardian && call.starts_with("openat(") &&
                line.find("recovery-enabled\"") != std::string::npos) {
                tickBegan = at;
            } else if (threads.contains(thread) && thread != guardian &&
                       (call.starts_with("clone(") || call.starts_with("clone3(") ||
                        call.starts_with("fork(") || call.starts_with("vfork(")) &&
                       line.find("CLONE_THREAD") == std::string::npos && tickBegan) {
                decisions.push_back(*tickBegan);
            }
        }
        return decisions;
    }

    fs::path originalKiv;
    std::vector<fs::path> planted;
    std::optional<int> guardianStatus;
    fs::path decisionLog;
    pid_t decisionTracer = 0;
};

// Consecutive launch decisions (FaultTest::launchDecisions) lie more than one cooldown apart by the
// guardian's clock. Its ticks lie on a grid of one tick interval and the cooldown lies between one and
// two of them, so a launch within the cooldown would be decided one tick after the previous one and an
// allowed one two ticks after it, or, after a late tick, still more than a cooldown after it. One and a
// half ticks (4.5 s at the real timings) tell the two apart. The decisions are timed at the ticks that
// made them, not at the starts or ends of the processes launched: those come after the system's own
// delays, which on a loaded machine differ from one launch to the next by more than half a tick.
void expectOneLaunchPerCooldown(const std::vector<double>& decisions, std::size_t atLeast) {
    EXPECT_GE(decisions.size(), atLeast) << "too few launch decisions seen to judge their spacing";
    for (std::size_t i = 1; i < decisions.size(); ++i) {
        EXPECT_GT(decisions[i] - decisions[i - 1], 1.5 * supervision::tickInterval)
            << "launches " << i - 1 << " and " << i << " decided within one cooldown";
    }
}

// ---- Kiv exits at once at every start ----

TEST_F(FaultTest, CrashLoopLaunchesAtMostOncePerCooldownAndTheGuardianStaysFlat) {
    measureResidentMemory();
    replaceKivWithScript("exit 3");
    switchSupervisionOn();
    startGuardian();
    ASSERT_NE(guardian, 0);
    traceLaunchDecisions();

    // The first launches start the launch worker; from then on nothing may grow.
    std::vector<Reaped> launches =
        reapLaunchesFor(timing(2 * supervision::launchCooldown + supervision::tickInterval));
    ASSERT_TRUE(guardianRuns());
    const std::size_t descriptors = heldDescriptors(guardian).size();
    const int threads = threadCount(guardian);
    std::vector<long> resident{residentKiB(guardian)};
    const std::size_t before = launches.size();
    // Six slices of two cooldowns: one grace period (60 s at the real timings).
    for (int slice = 0; slice < 6; ++slice) {
        const std::vector<Reaped> more = reapLaunchesFor(timing(2 * supervision::launchCooldown));
        launches.insert(launches.end(), more.begin(), more.end());
        resident.push_back(residentKiB(guardian));
    }
    ASSERT_TRUE(guardianRuns()) << "the guardian ended during the crash loop";

    const std::size_t inWindow = launches.size() - before;
    EXPECT_LE(inWindow, 13u) << "more launches in 60 s than one per 5 s cooldown";
    EXPECT_GE(inWindow, 6u) << "the guardian gave up relaunching";
    for (const Reaped& launch : launches) {
        EXPECT_THAT(launch.status, ExitedWith(3));
    }
    expectOneLaunchPerCooldown(launchDecisions(), 6);
    // A launch in flight holds a pipe and a pidfd for a moment; between two launches nothing may be
    // left of the earlier ones.
    EXPECT_TRUE(eventually([&] { return heldDescriptors(guardian).size() <= descriptors; }, 10s))
        << descriptors << " descriptors before the minute, now:\n"
        << joined(heldDescriptors(guardian));
    EXPECT_TRUE(eventually([&] { return threadCount(guardian) <= threads; }, 10s))
        << threadCount(guardian) << " threads after the minute, " << threads << " before it";
    EXPECT_TRUE(zombieChildrenOf(guardian).empty());
    // Flat: the last two thirds of the minute add nothing beyond page-level noise (coarser in the
    // sanitizer build, whose allocator and shadow memory map pages of their own).
#if defined(__SANITIZE_ADDRESS__)
    constexpr long noiseKiB = 1024;
#else
    constexpr long noiseKiB = 256;
#endif
    EXPECT_LE(resident.back() - resident[2], noiseKiB)
        << "VmRSS " << resident[2] << " KiB -> " << resident.back() << " KiB";
}

// ---- Kiv stopped ----

TEST_F(FaultTest, StoppedKivIsKilledAfterItsGraceLikeAHungOneAndReplaced) {
    switchSupervisionOn();
    startGuardian();
    const pid_t stopped = awaitHealthyKiv();
    ASSERT_NE(stopped, 0);

    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    std::this_thread::sleep_for(timing(supervision::gracePeriod / 2));
    EXPECT_TRUE(isLive(stopped)) << "the stopped Kiv was killed long before its heartbeat was 60 s old";
    const std::optional<int> status = awaitExit(stopped, 120s);
    ASSERT_TRUE(status.has_value()) << "the guardian left the stopped Kiv " << stopped << " running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;

    EXPECT_NE(awaitHealthyKiv({stopped}), 0);
    EXPECT_TRUE(isLive(guardian));
}

// ---- Heartbeats that are not the instance's ----

struct HeartbeatCase {
    const char* name;
    // The record written for the hung instance `kiv`, fresh on every write.
    nlohmann::json (*record)(pid_t kiv);
    bool killedAfterGrace;
};

void PrintTo(const HeartbeatCase& row, std::ostream* out) {
    *out << row.name;
}

class HeartbeatFaultTest : public FaultTest, public ::testing::WithParamInterface<HeartbeatCase> {};

const HeartbeatCase heartbeatCases[] = {
    // Another process's record: this test's own process, surely no copy of Kiv (whose record would
    // hold the kill off for a grace period more; any other pid might be one on a busy machine).
    {"AnotherProcessIdentifier",
     [](pid_t) {
         nlohmann::json record = {{"pid", getpid()},
                                  {"uptime", platform::ProcessInfo::systemUptime()},
                                  {"time", platform::Date::now().timeIntervalSince1970}};
         return record;
     },
     true},
    {"OnlyTime",
     [](pid_t) {
         nlohmann::json record = {{"time", platform::Date::now().timeIntervalSince1970}};
         return record;
     },
     true},
    {"ProcessIdentifierAndOnlyTime",
     [](pid_t kiv) {
         nlohmann::json record = {{"pid", kiv}, {"time", platform::Date::now().timeIntervalSince1970}};
         return record;
     },
     false},
};

// Kiv hangs (it writes nothing more) and the test writes the case's record every second in its place.
TEST_P(HeartbeatFaultTest, HeartbeatIsJudgedAsTheReadersSay) {
    const HeartbeatCase& row = GetParam();
    switchSupervisionOn();
    startGuardian();
    const pid_t kiv = awaitHealthyKiv();
    ASSERT_NE(kiv, 0);
    ASSERT_EQ(::kill(kiv, SIGUSR1), 0);

    std::jthread writer([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            replaceAtomically(runtimeDirectory / "heartbeat.json", heartbeatText(row.record(kiv)));
            std::this_thread::sleep_for(1s);
        }
    });

    std::this_thread::sleep_for(timing(supervision::gracePeriod / 2));
    EXPECT_TRUE(isLive(kiv)) << "killed inside its grace period";
    if (row.killedAfterGrace) {
        const std::optional<int> status = awaitExit(kiv, 120s);
        ASSERT_TRUE(status.has_value()) << "a record that is not Kiv's kept the hung Kiv alive";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;
    } else {
        // Without a usable age it would have been killed about 60 s after it was first seen.
        std::this_thread::sleep_for(timing(supervision::gracePeriod));
        EXPECT_TRUE(isLive(kiv)) << "a fresh record by \"time\" was not taken for a heartbeat";
        EXPECT_EQ(kivInstances(), std::vector<pid_t>{kiv});
    }
    EXPECT_TRUE(isLive(guardian));
}

INSTANTIATE_TEST_SUITE_P(Records, HeartbeatFaultTest, ::testing::ValuesIn(heartbeatCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A hostile writer ----

// Rewrites heartbeat.json in place (open with truncation, write, close; no rename) about 500 times a
// second, cycling through a valid record, half of one, nothing, and a record behind 70 KiB of spaces.
// Meanwhile Kiv is killed: the guardian must still tick (it relaunches), and it must still end cleanly.
TEST_F(FaultTest, HeartbeatRewrittenInPlaceHundredsOfTimesASecondDoesNotStopTheTicks) {
    switchSupervisionOn();
    startGuardian();
    const pid_t first = awaitHealthyKiv();
    ASSERT_NE(first, 0);

    std::atomic<long> writes{0};
    std::jthread writer([&](std::stop_token stop) {
        const fs::path path = runtimeDirectory / "heartbeat.json";
        for (long i = 0; !stop.stop_requested(); ++i) {
            std::string text = heartbeatText(freshRecord(first));
            switch (i % 4) {
            case 1:
                text.resize(text.size() / 2);
                break;
            case 2:
                text.clear();
                break;
            case 3:
                text = std::string(70 * 1024, ' ') + text;
                break;
            default:
                break;
            }
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                (void)!::write(fd, text.data(), text.size());
                (void)::close(fd);
                ++writes;
            }
            std::this_thread::sleep_for(2ms);
        }
    });

    std::this_thread::sleep_for(5s);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(awaitExit(first).has_value());
    const pid_t second = awaitNewKiv({first}, 30s);
    EXPECT_NE(second, 0) << "no relaunch while the heartbeat was being rewritten";
    std::this_thread::sleep_for(10s);
    writer.request_stop();
    writer.join();
    EXPECT_GT(writes.load(), 2000) << "the writer was not hostile enough";
    ASSERT_TRUE(isLive(guardian)) << "the guardian died under the rewrites";

    fs::remove(runtimeDirectory / "recovery-enabled");
    expectEndedWithStatusZero();
}

// ---- Something other than a regular file under a runtime file's name ----

enum class Planted { fifo, linkToDevZero, sparseGiB, directory };

struct PlantedCase {
    const char* name;
    Planted kind;
    const char* fileName;
};

void PrintTo(const PlantedCase& row, std::ostream* out) {
    *out << row.name;
}

class PlantedFileTest : public FaultTest, public ::testing::WithParamInterface<PlantedCase> {
  protected:
    void plant(const fs::path& path, Planted kind) {
        // Made beside the name and renamed over it, so no tick finds the name empty in between; a
        // directory can't be renamed over a file and replaces it in two steps.
        planted.push_back(path);
        const fs::path made = path.parent_path() / ("planted-" + path.filename().string());
        planted.push_back(made);
        switch (kind) {
        case Planted::fifo:
            ASSERT_EQ(::mkfifo(made.c_str(), 0600), 0) << std::strerror(errno);
            break;
        case Planted::linkToDevZero:
            fs::create_symlink("/dev/zero", made);
            break;
        case Planted::sparseGiB: {
            const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << std::strerror(errno);
            const bool sized = ::ftruncate(fd, off_t{1} << 30) == 0;
            ASSERT_EQ(::close(fd), 0);
            ASSERT_TRUE(sized);
            break;
        }
        case Planted::directory: {
            std::error_code ignored;
            fs::remove(path, ignored);
            fs::create_directory(path);
            return;
        }
        }
        fs::rename(made, path);
    }
};

const PlantedCase plantedCases[] = {
    {"FifoAsFlag", Planted::fifo, "recovery-enabled"},
    {"DevZeroLinkAsFlag", Planted::linkToDevZero, "recovery-enabled"},
    {"SparseGiBAsFlag", Planted::sparseGiB, "recovery-enabled"},
    {"DirectoryAsFlag", Planted::directory, "recovery-enabled"},
    {"FifoAsHeartbeat", Planted::fifo, "heartbeat.json"},
    {"DevZeroLinkAsHeartbeat", Planted::linkToDevZero, "heartbeat.json"},
    {"SparseGiBAsHeartbeat", Planted::sparseGiB, "heartbeat.json"},
    {"DirectoryAsHeartbeat", Planted::directory, "heartbeat.json"},
};

// Kiv exits at once, so every tick reads both files and asks for a launch once the cooldown allows:
// launches that keep coming show that the ticks keep ending. Under the flag's name the thing reads as
// supervision off and ends the guardian; under the heartbeat's name the ticks go on until the flag is
// removed.
TEST_P(PlantedFileTest, EveryTickStillEndsAtOnceAndTheFlagStillEndsTheGuardian) {
    const PlantedCase& row = GetParam();
    measureResidentMemory();
    replaceKivWithScript("exit 0");
    switchSupervisionOn();
    startGuardian();
    ASSERT_NE(guardian, 0);
    // 7 s, as at the real timings, also at scaled ones: the first launches set up what the guardian
    // keeps (its launch worker, the sanitizer allocator's caches in that build) before the baseline.
    ASSERT_FALSE(reapLaunchesFor(7s).empty()) << "no launch before the fault";
    const long residentBefore = residentKiB(guardian);

    plant(runtimeDirectory / row.fileName, row.kind);
    if (std::string(row.fileName) == "recovery-enabled") {
        (void)reapLaunchesFor(timing(2 * supervision::launchCooldown));
        expectEndedWithStatusZero(5s);
        return;
    }
    traceLaunchDecisions();
    const std::vector<Reaped> launches = reapLaunchesFor(timing(4 * supervision::launchCooldown));
    ASSERT_TRUE(guardianRuns()) << "the guardian ended with the heartbeat's name taken";
    EXPECT_GE(launches.size(), 2u) << "the ticks stopped after the fault";
    expectOneLaunchPerCooldown(launchDecisions(), 2);
    EXPECT_LE(residentKiB(guardian) - residentBefore, 4096)
        << "the guardian read what it should have refused";

    fs::remove(runtimeDirectory / "recovery-enabled");
    (void)reapLaunchesFor(timing(2 * supervision::launchCooldown));
    expectEndedWithStatusZero(5s);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedFileTest, ::testing::ValuesIn(plantedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The runtime directory ----

enum class DirectoryFault { missing, unreadable, replacedByFile };

struct DirectoryCase {
    const char* name;
    DirectoryFault fault;
};

void PrintTo(const DirectoryCase& row, std::ostream* out) {
    *out << row.name;
}

class RuntimeDirectoryTest : public FaultTest, public ::testing::WithParamInterface<DirectoryCase> {
  protected:
    // Root reads a mode-000 directory anyway, so as root the guardian runs as `nobody`, with the
    // scratch tree opened to it and HOME its own.
    void startGuardianUnprivileged() {
        if (::geteuid() != 0) {
            startGuardian();
            return;
        }
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        fs::permissions(scratch, fs::perms(0755));
        for (const fs::path& path : {home, home / "Library", home / "Library/Application Support",
                                     home / "Library/Application Support/Kiv", runtimeDirectory,
                                     runtimeDirectory / "recovery-enabled"}) {
            ASSERT_EQ(::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
        }
        guardian =
            spawn("/usr/bin/setpriv",
                  {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
                   "--clear-groups", "--", guardianExecutable.string()},
                  home, guardianOutput, guardianErrors);
    }
};

const DirectoryCase directoryCases[] = {
    {"Missing", DirectoryFault::missing},
    {"Unreadable", DirectoryFault::unreadable},
    {"ReplacedByFile", DirectoryFault::replacedByFile},
};

TEST_P(RuntimeDirectoryTest, GuardianEndsWithStatusZero) {
    switch (GetParam().fault) {
    case DirectoryFault::missing:
        startGuardian();
        break;
    case DirectoryFault::unreadable:
        switchSupervisionOn();
        ASSERT_EQ(::chmod(runtimeDirectory.c_str(), 0), 0);
        startGuardianUnprivileged();
        break;
    case DirectoryFault::replacedByFile:
        fs::create_directories(runtimeDirectory.parent_path());
        writeText(runtimeDirectory, "yes");
        planted.push_back(runtimeDirectory);
        startGuardian();
        break;
    }
    ASSERT_NE(guardian, 0);
    expectEndedWithStatusZero();
    EXPECT_TRUE(kivInstances().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, RuntimeDirectoryTest, ::testing::ValuesIn(directoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Kiv's executable ----

struct ExecutableCase {
    const char* name;
    bool removed; // otherwise present without execute permission
};

void PrintTo(const ExecutableCase& row, std::ostream* out) {
    *out << row.name;
}

class KivExecutableTest : public FaultTest, public ::testing::WithParamInterface<ExecutableCase> {};

const ExecutableCase executableCases[] = {
    {"Missing", true},
    {"NotExecutable", false},
};

// Each request forks the program, whose exec fails (status 127) and which the test reaps: so every
// launch request is seen, and nothing else may happen.
TEST_P(KivExecutableTest, OneLaunchRequestPerCooldownUntilRestoredThenKivComesBack) {
    if (GetParam().removed) {
        fs::remove(kivExecutable);
    } else {
        fs::permissions(kivExecutable, fs::perms(0644));
    }
    switchSupervisionOn();
    startGuardian();
    ASSERT_NE(guardian, 0);
    traceLaunchDecisions();

    const std::vector<Reaped> requests = reapLaunchesFor(timing(6 * supervision::launchCooldown));
    ASSERT_TRUE(guardianRuns());
    EXPECT_GE(requests.size(), 3u) << "the guardian stopped asking";
    EXPECT_LE(requests.size(), 7u) << "more than one request per cooldown in six cooldowns";
    for (const Reaped& request : requests) {
        EXPECT_THAT(request.status, ExitedWith(127));
    }
    expectOneLaunchPerCooldown(launchDecisions(), 3);
    EXPECT_TRUE(kivInstances().empty());
    EXPECT_TRUE(zombieChildrenOf(guardian).empty());

    restoreKiv();
    EXPECT_NE(awaitHealthyKiv(), 0) << "Kiv did not come back once its executable was restored";
    EXPECT_TRUE(isLive(guardian));
}

INSTANTIATE_TEST_SUITE_P(Faults, KivExecutableTest, ::testing::ValuesIn(executableCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Kiv.app renamed to another identifier while Kiv runs ----

// The listing goes by the bundle's Info.plist as it is now: with another identifier the running Kiv is
// not the guardian's, so its hang goes unpunished (the workspace hands the running instance back to
// each launch request instead of starting a second one).
TEST_F(FaultTest, InfoPlistRewrittenWithAnotherIdentifierTakesTheInstanceOutOfTheCount) {
    switchSupervisionOn();
    startGuardian();
    const pid_t kiv = awaitHealthyKiv();
    ASSERT_NE(kiv, 0);

    const fs::path plist = kivBundle / "Contents/Info.plist";
    std::string text = readText(plist).value_or("");
    const std::string identifier = "<string>io.kiv.mac.beta</string>";
    const std::size_t at = text.find(identifier);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, identifier.size(), "<string>io.kiv.elsewhere.other</string>");
    replaceAtomically(plist, text);
    ASSERT_EQ(::kill(kiv, SIGUSR1), 0);

    // Counted, it would be killed about 60 s after it was first seen.
    std::this_thread::sleep_for(timing(supervision::gracePeriod + 7 * supervision::tickInterval));
    EXPECT_TRUE(isLive(kiv)) << "a Kiv whose bundle names another identifier was supervised";
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{kiv});
    EXPECT_TRUE(isLive(guardian));
}

// ---- Heartbeat reads that fail for reasons of their own ----

// strace, attached to the running guardian once its Kiv is past the grace period, makes the openat of
// "heartbeat.json" fail with ESTALE (what a network home gives when the record was replaced by rename
// under a cached handle) at the opens that `when` picks (strace's syntax, counted from the attach: "1"
// the first, "1..19+2" every other one of the first 19, "1+" all). The flag's opens are left alone.
struct HeartbeatReadFault {
    const char* name;
    const char* when;
    // The failures the case waits for before it looks; 0 for "until Kiv is killed".
    int failures;
};

void PrintTo(const HeartbeatReadFault& fault, std::ostream* out) {
    *out << fault.name;
}

// strace attached to the running guardian, failing the openat of one file with one errno at the opens
// that `when` picks; the tracer is detached and reaped at the end of the case, or by detachTracer().
class TracedFaultTest : public FaultTest {
  protected:
    void TearDown() override {
        detachTracer();
        FaultTest::TearDown();
    }

    void attachTracer(const fs::path& file, const std::string& error, const std::string& when) {
        traceLog = scratch / "strace.log";
        tracer = spawn("/usr/bin/strace",
                       {"-qq", "-o", traceLog.string(), "-p", std::to_string(guardian), "-P", file.string(),
                        "-e", "trace=openat", "-e", "inject=openat:error=" + error + ":when=" + when},
                       home, scratch / "strace.stdout", scratch / "strace.stderr");
    }

    void detachTracer() {
        if (tracer != 0) {
            // SIGTERM detaches strace from the guardian before it exits.
            (void)::kill(tracer, SIGTERM);
            if (!awaitExit(tracer, 10s)) {
                (void)::kill(tracer, SIGKILL);
                (void)awaitExit(tracer, 10s);
            }
            tracer = 0;
        }
    }

    // How many of the guardian's opens strace has failed so far.
    int injectedFailures() const {
        const std::string log = readText(traceLog).value_or("");
        int count = 0;
        for (std::size_t at = log.find("(INJECTED)"); at != std::string::npos;
             at = log.find("(INJECTED)", at + 1)) {
            ++count;
        }
        return count;
    }

    std::string tracerErrors() const { return readText(scratch / "strace.stderr").value_or(""); }

    fs::path traceLog; // below the scratch directory
    pid_t tracer = 0;
};

class HeartbeatReadFaultTest : public TracedFaultTest,
                               public ::testing::WithParamInterface<HeartbeatReadFault> {
  protected:
    void attachTracer(const std::string& when) {
        TracedFaultTest::attachTracer(runtimeDirectory / "heartbeat.json", "ESTALE", when);
    }
};

TEST_P(HeartbeatReadFaultTest, HeartbeatOpenFailsWithESTALE) {
    const HeartbeatReadFault& fault = GetParam();
    ASSERT_TRUE(fs::is_regular_file("/usr/bin/strace")) << "scripts/install-dependencies.sh installs strace";
    switchSupervisionOn();
    startGuardian();
    const pid_t kiv = awaitHealthyKiv();
    ASSERT_NE(kiv, 0);
    // The guardian saw Kiv at the latest at its first tick after Kiv's first heartbeat, so its grace
    // period is over 63 s after that heartbeat at the latest.
    std::this_thread::sleep_for(timing(supervision::gracePeriod + 2 * supervision::tickInterval));
    ASSERT_TRUE(isLive(kiv)) << "a healthy Kiv was killed before any fault";

    attachTracer(fault.when);
    ASSERT_TRUE(eventually([&] { return injectedFailures() >= 1; }, 15s))
        << "strace injected nothing: " << tracerErrors();
    const auto firstFailure = Clock::now();

    if (fault.failures == 0) {
        // Every read fails from here on: after a whole grace period of them Kiv counts as hung.
        const std::optional<int> status = awaitExit(kiv, 90s);
        ASSERT_TRUE(status.has_value()) << "a Kiv whose heartbeat can't be read was never replaced";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;
        // The kill comes at the tick 60 s after the first failed read; 54 s leaves room for a tick.
        EXPECT_GE(Clock::now() - firstFailure,
                  timing(supervision::gracePeriod - 2 * supervision::tickInterval))
            << "killed before reads had failed for a grace period";
        EXPECT_TRUE(isLive(guardian));
        return;
    }

    // Every Kiv seen while the reads fail, to count the kills.
    std::set<pid_t> seen{kiv};
    auto watch = [&] {
        for (pid_t pid : kivInstances()) {
            seen.insert(pid);
        }
        return injectedFailures() >= fault.failures;
    };
    ASSERT_TRUE(eventually(watch, 90s)) << injectedFailures() << " failures injected: " << tracerErrors();
    // Two more ticks: a kill on the last failed read would have come by then.
    eventually(
        [&] {
            watch();
            return false;
        },
        timing(2 * supervision::tickInterval + 1.0));
    int killed = 0;
    for (pid_t pid : seen) {
        killed += isLive(pid) ? 0 : 1;
    }
    EXPECT_EQ(killed, 0) << killed << " Kiv killed across " << injectedFailures() << " failed reads";
    EXPECT_TRUE(isLive(kiv)) << "the healthy Kiv was killed";
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{kiv}) << "another Kiv was launched";
    EXPECT_TRUE(isLive(guardian));
}

INSTANTIATE_TEST_SUITE_P(Estale, HeartbeatReadFaultTest,
                         ::testing::Values(HeartbeatReadFault{"OnceOnly", "1", 1},
                                           HeartbeatReadFault{"TenTimesEveryOtherRead", "1..19+2", 10},
                                           HeartbeatReadFault{"FromThenOnKillsAfterAGracePeriod", "1+", 0}),
                         [](const ::testing::TestParamInfo<HeartbeatReadFault>& row) {
                             return std::string(row.param.name);
                         });

// A heartbeat that can never be read (every open fails with ESTALE from the attach on) costs one kill:
// the Kiv that was running when the reads began is replaced a grace period later, as a hung one
// would be, and the Kiv launched in its place then lives on while the reads go on failing.
TEST_F(TracedFaultTest, AHeartbeatThatCanNeverBeReadCostsOneKill) {
    ASSERT_TRUE(fs::is_regular_file("/usr/bin/strace")) << "scripts/install-dependencies.sh installs strace";
    switchSupervisionOn();
    startGuardian();
    const pid_t first = awaitHealthyKiv();
    ASSERT_NE(first, 0);
    std::this_thread::sleep_for(timing(supervision::gracePeriod + 2 * supervision::tickInterval));
    ASSERT_TRUE(isLive(first)) << "a healthy Kiv was killed before any fault";

    attachTracer(runtimeDirectory / "heartbeat.json", "ESTALE", "1+");
    ASSERT_TRUE(eventually([&] { return injectedFailures() >= 1; }, 15s))
        << "strace injected nothing: " << tracerErrors();
    const std::optional<int> status = awaitExit(first, timing(2 * supervision::gracePeriod));
    ASSERT_TRUE(status.has_value()) << "a Kiv whose heartbeat can't be read was never replaced";
    const pid_t second = awaitHealthyKiv({first});
    ASSERT_NE(second, 0);
    const auto launched = Clock::now();

    // Its grace period ends about 60 s after it was seen; two and a half grace periods later it still
    // runs, and nothing else was launched.
    std::this_thread::sleep_until(launched + timing(2.5 * supervision::gracePeriod));
    EXPECT_TRUE(isLive(second)) << "the next Kiv was killed too, on reads that never gave a record";
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{second});
    EXPECT_GT(injectedFailures(), 0);
    EXPECT_TRUE(isLive(guardian));
}

// ---- A flag that can't be read ----

// Every open of "recovery-enabled" fails with EIO (a dead network home) from the attach on, and Kiv hangs
// at the same time. For a grace period the ticks skip; then they go on with the flag on, so the hung
// Kiv is replaced, and the new one is launched although the flag still can't be read. Once it can
// be read again and says "no", the guardian ends.
TEST_F(TracedFaultTest, AFlagThatCantBeReadStillLetsAHungKivBeReplaced) {
    ASSERT_TRUE(fs::is_regular_file("/usr/bin/strace")) << "scripts/install-dependencies.sh installs strace";
    switchSupervisionOn();
    startGuardian();
    const pid_t hung = awaitHealthyKiv();
    ASSERT_NE(hung, 0);
    std::this_thread::sleep_for(timing(supervision::gracePeriod + 2 * supervision::tickInterval));
    ASSERT_TRUE(isLive(hung)) << "a healthy Kiv was killed before any fault";

    attachTracer(runtimeDirectory / "recovery-enabled", "EIO", "1+");
    ASSERT_TRUE(eventually([&] { return injectedFailures() >= 1; }, 15s))
        << "strace injected nothing: " << tracerErrors();
    const auto firstFailure = Clock::now();
    ASSERT_EQ(::kill(hung, SIGUSR1), 0);

    const std::optional<int> status = awaitExit(hung, timing(2.5 * supervision::gracePeriod));
    ASSERT_TRUE(status.has_value()) << "the hung Kiv outlived " << injectedFailures() << " failed flag reads";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;
    // Not before a grace period of failed reads: 54 s leaves room for a tick.
    EXPECT_GE(Clock::now() - firstFailure, timing(supervision::gracePeriod - 2 * supervision::tickInterval))
        << "the ticks did not skip while the flag's run was shorter than a grace period";
    EXPECT_NE(awaitHealthyKiv({hung}), 0) << "no relaunch while the flag can't be read";
    EXPECT_GT(injectedFailures(), 0);

    detachTracer();
    writeText(runtimeDirectory / "recovery-enabled", "no");
    expectEndedWithStatusZero(timing(4 * supervision::tickInterval) + 5s);
}

// ---- Two copies of Kiv of one user ----

// Two copies of Kiv.app in one HOME, each under a guardian of its own (both the scaled build): both
// Kivs write the user's one heartbeat file, so each guardian reads the other copy's record about as
// often as its own Kiv's.
class TwoCopiesTest : public FaultTest {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        copyBundle = copyKiv("opt");
        copyExecutable = copyBundle / "Contents/MacOS/Kiv";
        copyGuardianExecutable = copyBundle / guardianExecutable.lexically_relative(kivBundle);
        fs::remove(copyGuardianExecutable);
        fs::copy_file(KIV_SCALED_GUARDIAN, copyGuardianExecutable);
        fs::permissions(copyGuardianExecutable, fs::perms(0755));
    }

    // Both Kivs in the background at once, then both guardians. Beats at one fixed interval that fell
    // together would leave one guardian nothing but the copy's record at its ticks, which is what a
    // hung Kiv beside a healthy copy looks like; the sample Kiv draws each interval afresh, so the two
    // copies' beats drift apart and each guardian meets its own Kiv's record within a grace period.
    void startBoth() {
        switchSupervisionOn();
        first = startKiv({"--background"});
        ASSERT_NE(first, 0);
        copy = startKiv({"--background"}, copyBundle);
        ASSERT_NE(copy, 0);
        ASSERT_TRUE(awaitHeartbeatFrom(first));
        ASSERT_TRUE(awaitHeartbeatFrom(copy));
        startGuardian();
        ASSERT_NE(guardian, 0);
        copyGuardian = spawn(copyGuardianExecutable, {}, home, scratch / "output/copy-guardian.stdout",
                             scratch / "output/copy-guardian.stderr");
        ASSERT_NE(copyGuardian, 0);
    }

    fs::path copyBundle;
    fs::path copyExecutable;
    fs::path copyGuardianExecutable;
    pid_t first = 0;
    pid_t copy = 0;
    pid_t copyGuardian = 0;
};

// 150 s (two and a half grace periods): neither healthy Kiv is killed, and neither guardian launches
// another.
TEST_F(TwoCopiesTest, TwoHealthyCopiesUnderTheirOwnGuardiansKillNobody) {
    startBoth();
    const auto started = Clock::now();
    const bool killed =
        eventually([&] { return !isLive(first) || !isLive(copy); }, timing(2.5 * supervision::gracePeriod));
    EXPECT_FALSE(killed) << "a healthy Kiv was killed "
                         << std::chrono::duration<double>(Clock::now() - started).count()
                         << " s after the guardians started: "
                         << (isLive(first) ? "the copy's" : "the first");
    EXPECT_EQ(kivInstances(), std::vector<pid_t>{first});
    EXPECT_EQ(processesRunning(copyExecutable), std::vector<pid_t>{copy});
    EXPECT_TRUE(isLive(guardian));
    EXPECT_TRUE(isLive(copyGuardian));
}

// The first Kiv hangs once both guardians are past their grace periods; from then on its guardian
// reads nothing but the copy's records. They hold the kill off for one grace period, no more: the hung
// Kiv is replaced, and the healthy copy is left alone throughout.
//
// A run of the copy's records can start before the hang: with both Kivs writing, the guardian meets
// the copy's record at several ticks in a row now and then. So that the run starts at the hang, the
// copy is stopped for a few ticks first (far less than a grace period): the first guardian then reads
// its own Kiv's records only, and the copy writes again from the moment of the hang.
TEST_F(TwoCopiesTest, AHungKivBesideAHealthyCopyIsStillReplaced) {
    startBoth();
    std::this_thread::sleep_for(timing(supervision::gracePeriod + 2 * supervision::tickInterval));
    ASSERT_TRUE(isLive(first) && isLive(copy)) << "a healthy Kiv was killed before any fault";
    ASSERT_EQ(::kill(copy, SIGSTOP), 0);
    std::this_thread::sleep_for(timing(3 * supervision::tickInterval));

    ASSERT_EQ(::kill(first, SIGUSR1), 0);
    const auto hung = Clock::now();
    ASSERT_EQ(::kill(copy, SIGCONT), 0);
    std::this_thread::sleep_for(timing(supervision::gracePeriod / 2));
    EXPECT_TRUE(isLive(first)) << "killed on the copy's records before they had run a grace period";
    const std::optional<int> status = awaitExit(first, timing(2 * supervision::gracePeriod));
    ASSERT_TRUE(status.has_value()) << "the hung Kiv lived on beside the healthy copy";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;
    EXPECT_GE(Clock::now() - hung, timing(supervision::gracePeriod - 2 * supervision::tickInterval));
    EXPECT_NE(awaitHealthyKiv({first}), 0);
    EXPECT_TRUE(isLive(copy)) << "the healthy copy was killed";
    EXPECT_EQ(processesRunning(copyExecutable), std::vector<pid_t>{copy});
}

// ---- The descriptor limit ----

// With the soft limit at 3 every open fails (0, 1 and 2 are taken): no file, no /proc entry, no pipe.
// The guardian must ride it out; once the limit is back, the Kiv killed meanwhile is replaced.
TEST_F(FaultTest, DescriptorLimitBelowWhatIsOpenNeverCrashesAndSupervisionResumes) {
    switchSupervisionOn();
    startGuardian();
    const pid_t first = awaitHealthyKiv();
    ASSERT_NE(first, 0);
    std::this_thread::sleep_for(timing(supervision::tickInterval + 0.5));

    rlimit original{};
    ASSERT_EQ(::prlimit(guardian, RLIMIT_NOFILE, nullptr, &original), 0) << std::strerror(errno);
    rlimit starved = original;
    starved.rlim_cur = 3;
    ASSERT_EQ(::prlimit(guardian, RLIMIT_NOFILE, &starved, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(awaitExit(first).has_value());

    const std::optional<int> ended = awaitExit(guardian, timing(5 * supervision::tickInterval));
    ASSERT_FALSE(ended.has_value()) << "the guardian ended without descriptors, wait status " << *ended;
    ASSERT_EQ(::prlimit(guardian, RLIMIT_NOFILE, &original, nullptr), 0) << std::strerror(errno);

    EXPECT_NE(awaitHealthyKiv({first}), 0) << "no relaunch once descriptors were available again";
    EXPECT_TRUE(isLive(guardian));
}

// ---- The guardian stopped past the wake threshold ----

// Kiv is seen at about T and hangs at once. At T+45 the guardian is stopped for 20 s. Its first tick
// after T+65 finds Kiv's grace over and its heartbeat 65 s old, but also 20 s since the previous tick:
// a wake, which starts a fresh grace period instead of a kill. The kill comes 60 s after the wake.
TEST_F(FaultTest, GuardianStoppedPastTheWakeThresholdWakesAndKillsTheHungKivOnlyAGraceLater) {
    switchSupervisionOn();
    startGuardian();
    const pid_t hung = awaitHealthyKiv();
    ASSERT_NE(hung, 0);
    const auto seen = Clock::now();
    ASSERT_EQ(::kill(hung, SIGUSR1), 0);

    std::this_thread::sleep_until(seen + timing(supervision::gracePeriod - 5 * supervision::tickInterval));
    ASSERT_EQ(::kill(guardian, SIGSTOP), 0);
    std::this_thread::sleep_for(timing(supervision::gracePeriod / 3));
    ASSERT_EQ(::kill(guardian, SIGCONT), 0);
    const auto continued = Clock::now();
    ASSERT_TRUE(isLive(hung)) << "killed before the guardian was even stopped";

    // The wake's grace lasts 60 s from the first tick after continuing: 54 s leaves room for a tick.
    std::this_thread::sleep_until(continued +
                                  timing(supervision::gracePeriod - 2 * supervision::tickInterval));
    EXPECT_TRUE(isLive(hung)) << "the hung Kiv was killed without the grace a wake gives";
    const std::optional<int> status = awaitExit(hung, 60s);
    ASSERT_TRUE(status.has_value()) << "the hung Kiv outlived the wake's grace";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;
    EXPECT_TRUE(isLive(guardian));
}

// ---- A hundred launches on the real platform layer ----

// Launches through the Linux workspace from this process, a bundle whose executable waits until it is
// killed: each is handed back, killed and reaped (the test is the child subreaper). After a hundred,
// this process holds the descriptors and threads it held after the first, and no child.
TEST_F(FaultTest, HundredLaunchesOnThePlatformLayerLeaveNoDescriptorThreadOrChild) {
    fs::remove(kivExecutable);
    fs::copy_file(KIV_PLATFORM_TEST_HELPER, kivExecutable);
    fs::permissions(kivExecutable, fs::perms(0755));

    platform::OpenConfiguration configuration;
    configuration.activates = false;
    configuration.arguments = {"--background"};
    auto launchAndKill = [&]() -> bool {
        auto promise = std::make_shared<std::promise<std::optional<platform::RunningApplication>>>();
        std::future<std::optional<platform::RunningApplication>> result = promise->get_future();
        platform::Workspace::shared().openApplication(
            kivBundle, configuration,
            [promise](std::optional<platform::RunningApplication> application, std::error_code) {
                promise->set_value(std::move(application));
            });
        if (result.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "no completion within 10 s";
            return false;
        }
        const std::optional<platform::RunningApplication> application = result.get();
        if (!application) {
            ADD_FAILURE() << "the launch failed";
            return false;
        }
        const pid_t pid = application->processIdentifier();
        EXPECT_TRUE(application->forceTerminate());
        const std::optional<int> status = awaitExit(pid, 10s);
        EXPECT_TRUE(status && WIFSIGNALED(*status)) << "launch of " << pid << " was not killed";
        return status.has_value();
    };

    ASSERT_TRUE(launchAndKill());
    const std::size_t descriptors = heldDescriptors(::getpid()).size();
    const int threads = threadCount(::getpid());
    for (int launch = 2; launch <= 100; ++launch) {
        ASSERT_TRUE(launchAndKill()) << "launch " << launch;
    }
    // The layer confirms the processes it knows at its next listing, as the guardian's next tick
    // would; after it, nothing of the hundred launches may be held.
    (void)platform::RunningApplication::runningApplications(contract::bundleIdentifier).all();
    EXPECT_LE(heldDescriptors(::getpid()).size(), descriptors) << joined(heldDescriptors(::getpid()));
    EXPECT_EQ(threadCount(::getpid()), threads);
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child of the test is left";
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(processesBelow(scratch).empty());
}

// ---- Kiv that daemonizes, execs slowly, or can't be examined ----

// Kiv's executable is the fault Kiv (tests/fault-kiv), run the way KIV_FAULT_KIV says; the guardian
// and what it launches inherit the variable.
class OwnWayKivTest : public FaultTest {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        fs::remove(kivExecutable);
        fs::copy_file(KIV_FAULT_KIV, kivExecutable);
        fs::permissions(kivExecutable, fs::perms(0755));
    }

    void TearDown() override {
        // A non-dumpable Kiv is hidden from the fixture's look below the scratch directory.
        for (const pid_t pid : toKill) {
            (void)::kill(pid, SIGKILL);
            (void)awaitExit(pid, 10s);
        }
        (void)::unsetenv("KIV_FAULT_KIV");
        (void)::unsetenv("KIV_FAULT_KIV_EXIT");
        FaultTest::TearDown();
    }

    // The live process that the heartbeat names, once there is one other than those in `known`.
    pid_t awaitBeatingKiv(const std::set<pid_t>& known = {}) const {
        pid_t beating = 0;
        (void)eventually(
            [&] {
                const std::optional<long long> pid = heartbeatPid(runtimeDirectory);
                beating = pid && !known.contains(static_cast<pid_t>(*pid)) && isLive(static_cast<pid_t>(*pid))
                              ? static_cast<pid_t>(*pid)
                              : 0;
                return beating != 0;
            },
            60s);
        return beating;
    }

    // A stopped Kiv is killed a grace period after its last beat; bounded generously beyond that.
    void expectKilledWhenStopped(pid_t kiv) {
        ASSERT_EQ(::kill(kiv, SIGSTOP), 0);
        const std::optional<int> status =
            awaitExit(kiv, timing(supervision::gracePeriod + 6 * supervision::tickInterval) + 20s);
        ASSERT_TRUE(status.has_value()) << "the guardian left the stopped Kiv " << kiv << " running";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << "wait status " << *status;
    }

    static std::size_t countExitedWith(const std::vector<Reaped>& reaped, int code) {
        return static_cast<std::size_t>(
            std::count_if(reaped.begin(), reaped.end(), [code](const Reaped& one) {
                return WIFEXITED(one.status) && WEXITSTATUS(one.status) == code;
            }));
    }

    std::vector<pid_t> toKill;
};

// Each launch's own process exits 0 at once and leaves its child running; a launch too many shows as
// two more processes that exit 0 (its parent, and its child refused by the claim).
TEST_F(OwnWayKivTest, ADaemonizingKivIsRelaunchedOnceAfterAKillAndThenSupervised) {
    ASSERT_EQ(::setenv("KIV_FAULT_KIV", "daemonize", 1), 0);
    switchSupervisionOn();
    startGuardian();
    const pid_t first = awaitBeatingKiv();
    ASSERT_NE(first, 0);
    const auto window = timing(2 * supervision::launchCooldown + 2 * supervision::tickInterval);
    EXPECT_EQ(countExitedWith(reapLaunchesFor(window), 0), 1u) << "launches beside the first";

    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const pid_t second = awaitBeatingKiv({first});
    ASSERT_NE(second, 0);
    const std::vector<Reaped> reaped = reapLaunchesFor(window);
    EXPECT_EQ(countExitedWith(reaped, 0), 1u) << "not one relaunch after the kill";
    ASSERT_TRUE(isLive(second));
    expectKilledWhenStopped(second);
    EXPECT_TRUE(guardianRuns());
}

// fanotify reports the exec at its open; /proc shows the new executable only once the execing
// process's other threads have ended (one is in a munmap of 3 GiB, some tenths of a second). The
// exec is timed to be under way at a tick, by the guardian's open of the flag at each tick. The
// guardian's own launches meanwhile exit 3 at once (a crash loop), so they never take the claim.
TEST_F(OwnWayKivTest, AKivWhoseExecWasUnderWayAtATickIsFoundAndSupervised) {
    const fs::path crash = scratch / "crash-loop";
    writeText(crash, "");
    ASSERT_EQ(::setenv("KIV_FAULT_KIV_EXIT", crash.c_str(), 1), 0);
    switchSupervisionOn();
    const fs::path said = scratch / "exec-in-gap.out";
    const pid_t execing = spawn(KIV_PLATFORM_TEST_HELPER, {"--exec-in-gap", "3072", kivExecutable.string()},
                                home, said, scratch / "exec-in-gap.err");
    ASSERT_NE(execing, 0);
    toKill.push_back(execing);
    ASSERT_TRUE(
        eventually([&] { return readText(said).value_or("").find("ready") != std::string::npos; }, 60s));
    startGuardian();
    ASSERT_GE(countExitedWith(reapLaunchesFor(timing(2 * supervision::launchCooldown)), 3), 1u)
        << "no crash loop";

    platform::posix::FileDescriptor ticks(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(ticks);
    ASSERT_GE(::inotify_add_watch(ticks.get(), (runtimeDirectory / "recovery-enabled").c_str(), IN_OPEN), 0);
    const auto awaitTick = [&] {
        pollfd ready{ticks.get(), POLLIN, 0};
        const bool ticked = ::poll(&ready, 1, 10'000) == 1;
        alignas(inotify_event) char events[4096];
        while (::read(ticks.get(), events, sizeof events) > 0) {
        }
        return ticked;
    };
    ASSERT_TRUE(awaitTick());
    std::this_thread::sleep_for(timing(supervision::tickInterval) - 120ms);
    ASSERT_EQ(::kill(execing, SIGUSR1), 0);
    ASSERT_TRUE(awaitTick());
    const bool underWay = executableOf(execing) == fs::canonical(KIV_PLATFORM_TEST_HELPER);
    ASSERT_TRUE(eventually([&] { return executableOf(execing) == fs::canonical(kivExecutable); }, 30s));
    if (!underWay) {
        GTEST_SKIP() << "the exec was not under way at the tick (a loaded machine); nothing shown";
    }
    ASSERT_TRUE(eventually([&] { return heartbeatPid(runtimeDirectory) == execing; }, 30s));

    // Found within a tick or two: from then on the guardian launches nothing.
    (void)reapLaunchesFor(timing(2 * supervision::tickInterval));
    const std::vector<Reaped> after = reapLaunchesFor(timing(3 * supervision::launchCooldown));
    EXPECT_EQ(countExitedWith(after, 3), 0u) << "launches while the user's Kiv ran";
    expectKilledWhenStopped(execing);
}

// Root reads every process's executable; an ordinary user can't read that of a non-dumpable process,
// even their own. The test command runs this tier as an ordinary user too.
TEST_F(OwnWayKivTest, ANonDumpableKivStartedByHandGetsNoLaunchAndIsKilledWhenStopped) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "as root every executable can be read: this shows only as an ordinary user";
    }
    ASSERT_EQ(::setenv("KIV_FAULT_KIV", "non-dumpable", 1), 0);
    switchSupervisionOn();
    const pid_t byHand = startKiv({});
    ASSERT_NE(byHand, 0);
    toKill.push_back(byHand);
    ASSERT_TRUE(eventually([&] { return heartbeatPid(runtimeDirectory) == byHand; }, 30s));
    ASSERT_FALSE(executableOf(byHand).has_value()) << "its executable can be read: not non-dumpable";
    startGuardian();
    // 30 s at the real timings: any launch would end at once (refused by the claim) and be reaped here.
    const std::vector<Reaped> launches = reapLaunchesFor(timing(10 * supervision::tickInterval));
    EXPECT_TRUE(launches.empty()) << launches.size() << " processes launched and ended";
    ASSERT_TRUE(isLive(byHand));
    expectKilledWhenStopped(byHand);
}

} // namespace
} // namespace e2e
