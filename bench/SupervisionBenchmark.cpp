// What the guardian's tick and its parts cost as the machine's process table grows. Every benchmark
// here runs three times: at the machine's own process count and with 1,000 and 4,000 extra sleeping
// processes that this program starts and ends itself ("extra:N" in the name). Within one count the
// benchmarks run one after another, so each is measured next to its baseline:
//
//   bareScan                 opendir /proc and readlink every /proc/<pid>/exe: the least any
//                            process-table scan costs, and the baseline for the others
//   lookUpLiveInstance       a walk of runningApplications() that stops at its first match, while that
//                            application is running and already known (listed once before): what a
//                            healthy tick pays to find Kiv
//   lookUpNoInstance         a whole walk for an identifier that nothing runs: a full scan
//   lookUpOneProcess         bundleURLOfProcess() on a running application: what a tick adds when
//                            the heartbeat record names another process (another copy of Kiv, say)
//   tick                     Guardian::tick() on the real platform, with a healthy stand-in Kiv: the
//                            flag read, the look-up, the heartbeat read and the decision
//   readRecoveryFlagFile     the tick's flag reader on "yes"
//   readHeartbeatFile        the tick's heartbeat reader on a fresh record of the stand-in
//   kivRecoveryDecision      the supervision policy, over a table of inputs
//   kivSelectionDecision     the selection policy, over a table of inputs
//   timerWakeUp              one wait on a timerfd that expires after 1 ms: its CPU time is what a
//                            wake-up costs this machine, the floor under every tick
//
// Counters: "processes" is the number of entries in /proc during the benchmark; "xBareScan" is the
// benchmark's time per iteration divided by the bare scan's at the same count (measured in the same
// run), so below 1 means cheaper than the bare scan.
//
// The tick needs the guardian's placement: the Guardian finds Kiv four levels above its own bundle. So
// main() copies this program into a scratch layout, <scratch>/Kiv.app/Contents/Library/LoginItems/
// Kiv Guardian.app/Contents/MacOS/, with a stand-in Kiv (a copy of /bin/sleep) and a scratch HOME,
// runs the copy with the same arguments, waits for it and removes the scratch directory.

#include "bench/ExtraProcesses.hpp"
#include "bench/ScratchRun.hpp"

#include "contract/MainApplication.hpp"
#include "guardian/Guardian.hpp"
#include "guardian/KivRecoveryDecision.hpp"
#include "guardian/RuntimeFiles.hpp"
#include "platform/Date.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/RunningApplication.hpp"
#include "runtime/RuntimeWriter.hpp"
#include "selection/KivSelectionDecision.hpp"

#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* scratchVariable = "KIV_BENCH_SCRATCH";
constexpr std::array<std::int64_t, 3> extraCounts = {0, 1000, 4000};

bench::ExtraProcesses& extraProcesses() {
    static bench::ExtraProcesses processes;
    return processes;
}

// ---- The scratch layout ------------------------------------------------------------------------------

void writeInfoPlist(const fs::path& bundle, const std::string& identifier, const std::string& executable) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    testsupport::writeWhole(bundle / "Contents" / "Info.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                            "\t<key>CFBundleIdentifier</key>\n\t<string>" +
                                identifier + "</string>\n\t<key>CFBundleExecutable</key>\n\t<string>" +
                                executable + "</string>\n</dict>\n</plist>\n");
}

// A bundle at `bundle` whose executable is a copy of /bin/sleep, running for as long as this object
// lives (and no longer than this process).
class SleepingBundle {
  public:
    SleepingBundle(const fs::path& bundle, const std::string& identifier, const std::string& executable) {
        writeInfoPlist(bundle, identifier, executable);
        const fs::path program = bundle / "Contents" / "MacOS" / executable;
        fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
        pid_ = bench::startDying(program.c_str(), "infinity");
        // Listed only once it runs the copy: until its exec, /proc shows the program that started it.
        const fs::path link = "/proc/" + std::to_string(pid_) + "/exe";
        for (int attempt = 0; attempt < 5000; ++attempt) {
            std::error_code error;
            if (fs::read_symlink(link, error) == program) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~SleepingBundle() { bench::killAndReap(pid_); }
    SleepingBundle(const SleepingBundle&) = delete;
    SleepingBundle& operator=(const SleepingBundle&) = delete;

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

fs::path scratch() {
    return fs::path(std::getenv(scratchVariable));
}

fs::path runtimeDirectory() {
    return scratch() / "home" / std::string(contract::runtimeDirectoryRelativePath);
}

// The stand-in Kiv at <scratch>/Kiv.app, started on first use.
const SleepingBundle& standInKiv() {
    static SleepingBundle kiv(scratch() / "Kiv.app", std::string(contract::bundleIdentifier), "Kiv");
    return kiv;
}

// "yes" and a heartbeat of the stand-in, stamped now.
void writeRuntimeFiles() {
    const fs::path directory = runtimeDirectory();
    fs::create_directories(directory);
    testsupport::writeWhole(directory / std::string(contract::recoveryFlagFileName),
                            std::string(contract::recoveryFlagOn));
    const kiv::runtime::Heartbeat heartbeat{standInKiv().pid(), platform::ProcessInfo::systemUptime(),
                                            platform::Date::now().timeIntervalSince1970};
    testsupport::writeWhole(directory / std::string(contract::heartbeatFileName),
                            kiv::runtime::heartbeatText(heartbeat));
}

// ---- Measuring against the bare scan ------------------------------------------------------------------

// Seconds per iteration of the bare scan, by extra count, as measured earlier in this run.
std::map<std::int64_t, double>& bareScanSeconds() {
    static std::map<std::int64_t, double> seconds;
    return seconds;
}

// Brings the process table to the benchmark's count; not timed.
std::int64_t prepare(benchmark::State& state) {
    const std::int64_t extra = state.range(0);
    try {
        extraProcesses().resize(static_cast<std::size_t>(extra));
    } catch (const std::system_error& error) {
        state.SkipWithError((std::string("cannot start the extra processes: ") + error.what()).c_str());
    }
    return extra;
}

// Runs `body` once per iteration and sets the counters (xBareScan only where the time is the CPU's).
template <typename Body> void measure(benchmark::State& state, Body&& body, bool compareWithBareScan = true) {
    const std::int64_t extra = prepare(state);
    if (state.error_occurred()) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!body()) {
            state.SkipWithError("the benchmark's own check failed");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["processes"] = static_cast<double>(bench::processCount());
    if (auto found = bareScanSeconds().find(extra);
        compareWithBareScan && found != bareScanSeconds().end() && found->second > 0) {
        state.counters["xBareScan"] = seconds / found->second;
    }
}

// ---- The benchmarks ------------------------------------------------------------------------------------

void bareScan(benchmark::State& state) {
    const std::int64_t extra = prepare(state);
    if (state.error_occurred()) {
        return;
    }
    std::size_t read = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        read = 0;
        DIR* directory = ::opendir("/proc");
        if (directory == nullptr) {
            state.SkipWithError("opendir /proc");
            break;
        }
        char link[sizeof(dirent::d_name) + 16];
        char target[PATH_MAX];
        while (dirent* entry = ::readdir(directory)) {
            if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
                continue;
            }
            std::snprintf(link, sizeof link, "/proc/%s/exe", entry->d_name);
            if (::readlink(link, target, sizeof target) > 0) {
                ++read;
            }
        }
        (void)::closedir(directory);
        benchmark::DoNotOptimize(read);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    bareScanSeconds()[extra] = seconds;
    state.counters["processes"] = static_cast<double>(bench::processCount());
    state.counters["linksRead"] = static_cast<double>(read);
}

void lookUpLiveInstance(benchmark::State& state) {
    const std::string identifier = "io.kiv.bench." + std::to_string(::getpid()) + ".live";
    static SleepingBundle bundle(scratch() / "Bench.app", identifier, "bench");
    (void)platform::RunningApplication::runningApplications(identifier).all(); // now it is known
    measure(state, [&] {
        for (auto& application : platform::RunningApplication::runningApplications(identifier)) {
            return application.processIdentifier() == bundle.pid();
        }
        return false;
    });
}

void lookUpNoInstance(benchmark::State& state) {
    const std::string identifier = "io.kiv.bench." + std::to_string(::getpid()) + ".absent";
    measure(state, [&] {
        auto applications = platform::RunningApplication::runningApplications(identifier).all();
        return applications.empty();
    });
}

void lookUpOneProcess(benchmark::State& state) {
    const std::string identifier = "io.kiv.bench." + std::to_string(::getpid()) + ".one";
    static SleepingBundle bundle(scratch() / "One.app", identifier, "one");
    const std::optional<fs::path> expected =
        platform::RunningApplication::bundleURLOfProcess(bundle.pid(), identifier);
    if (!expected) {
        state.SkipWithError("the stand-in's bundle was not found");
        return;
    }
    measure(state, [&] {
        return platform::RunningApplication::bundleURLOfProcess(bundle.pid(), identifier) == expected;
    });
}

void tick(benchmark::State& state) {
    writeRuntimeFiles();
    // A Guardian of its own per run: its first tick sees the stand-in as new and starts a grace period,
    // and the heartbeat is fresh anyway, so every tick measured decides to wait.
    auto guardian = std::make_shared<Guardian>();
    guardian->tick();
    measure(state, [&] {
        guardian->tick();
        return guardian->state.lastPID == standInKiv().pid() && !guardian->state.launching;
    });
}

void readRecoveryFlagFileBenchmark(benchmark::State& state) {
    writeRuntimeFiles();
    const RuntimeFileLocations files(runtimeDirectory());
    measure(state, [&] { return readRecoveryFlagFile(files.recoveryFlag) == RecoveryFlag::on; });
}

void readHeartbeatFileBenchmark(benchmark::State& state) {
    writeRuntimeFiles();
    const RuntimeFileLocations files(runtimeDirectory());
    const std::int64_t pid = standInKiv().pid();
    measure(state, [&] {
        return readHeartbeatFile(files.heartbeat, platform::Date::now(), pid).heartbeatAge().has_value();
    });
}

void kivRecoveryDecisionBenchmark(benchmark::State& state) {
    struct Facts {
        bool wanted, running;
        double launchAge;
        std::optional<double> heartbeatAge;
        bool justWoke;
    };
    const std::array<Facts, 6> table = {{{true, true, 75.0, 2.0, false},
                                         {true, true, 75.0, 75.0, false},
                                         {true, true, 10.0, std::nullopt, false},
                                         {true, false, 6.0, std::nullopt, false},
                                         {false, true, 75.0, 2.0, false},
                                         {true, true, 75.0, 2.0, true}}};
    std::size_t next = 0;
    measure(state, [&] {
        const Facts& facts = table[next++ % table.size()];
        benchmark::DoNotOptimize(&facts);
        KivRecoveryDecision decision = kivRecoveryDecision(facts.wanted, facts.running, facts.launchAge,
                                                           facts.heartbeatAge, facts.justWoke);
        benchmark::DoNotOptimize(decision);
        return true;
    });
}

void kivSelectionDecisionBenchmark(benchmark::State& state) {
    struct Facts {
        bool editable;
        std::optional<std::string_view> selected;
        std::optional<std::int64_t> rangeLength;
        bool sameTarget;
        double age;
    };
    const std::array<Facts, 5> table = {{{true, "a selected sentence", 19, false, 1.0},
                                         {true, " \n\t ", 4, false, 1.0},
                                         {false, "text", 4, false, 1.0},
                                         {true, std::nullopt, std::nullopt, true, 0.2},
                                         {true,
                                          "Gr\xc3\xbc\xc3\x9f"
                                          "e",
                                          5, true, 30.0}}};
    std::size_t next = 0;
    measure(state, [&] {
        const Facts& facts = table[next++ % table.size()];
        benchmark::DoNotOptimize(&facts);
        KivSelectionDecision decision = kivSelectionDecision(facts.editable, facts.selected,
                                                             facts.rangeLength, facts.sameTarget, facts.age);
        benchmark::DoNotOptimize(decision);
        return true;
    });
}

void timerWakeUp(benchmark::State& state) {
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    if (timer < 0 || poller < 0 || ::epoll_ctl(poller, EPOLL_CTL_ADD, timer, &event) != 0) {
        state.SkipWithError("timerfd or epoll");
    } else {
        measure(
            state,
            [&] {
                itimerspec due{};
                due.it_value.tv_nsec = 1'000'000;
                if (::timerfd_settime(timer, 0, &due, nullptr) != 0) {
                    return false;
                }
                epoll_event ready{};
                int count = 0;
                do {
                    count = ::epoll_wait(poller, &ready, 1, 1000);
                } while (count < 0 && errno == EINTR);
                std::uint64_t expirations = 0;
                return count == 1 && ::read(timer, &expirations, sizeof expirations) == sizeof expirations;
            },
            false); // asleep for most of its real time: only its CPU time means something
    }
    if (poller >= 0) {
        (void)::close(poller);
    }
    if (timer >= 0) {
        (void)::close(timer);
    }
}

// Every benchmark at one count before the next count, so the extra processes start and end only twice.
void registerBenchmarks() {
    const std::vector<std::pair<const char*, void (*)(benchmark::State&)>> benchmarks = {
        {"bareScan", bareScan},
        {"lookUpLiveInstance", lookUpLiveInstance},
        {"lookUpNoInstance", lookUpNoInstance},
        {"lookUpOneProcess", lookUpOneProcess},
        {"tick", tick},
        {"readRecoveryFlagFile", readRecoveryFlagFileBenchmark},
        {"readHeartbeatFile", readHeartbeatFileBenchmark},
        {"kivRecoveryDecision", kivRecoveryDecisionBenchmark},
        {"kivSelectionDecision", kivSelectionDecisionBenchmark},
        {"timerWakeUp", timerWakeUp},
    };
    for (std::int64_t extra : extraCounts) {
        for (const auto& [name, function] : benchmarks) {
            benchmark::RegisterBenchmark(name, function)
                ->Arg(extra)
                ->ArgName("extra")
                ->Unit(benchmark::kMicrosecond);
        }
    }
}

// The parent side: lays out the scratch bundles, runs the copy of this program there and cleans up.
int runFromScratchLayout(char** argv) {
    testsupport::ScratchDirectory directory("kiv-bench");
    const fs::path macOS = directory.path() / "Kiv.app" / std::string(contract::guardianBundleRelativePath) /
                           "Contents" / "MacOS";
    fs::create_directories(macOS);
    fs::create_directories(directory.path() / "home");
    const fs::path copy = macOS / "kiv_benchmarks";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);

    return bench::runCopy(copy, argv, directory.path() / "home", scratchVariable, directory.path(),
                          "kiv_benchmarks");
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv(scratchVariable) == nullptr) {
        return runFromScratchLayout(argv);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    registerBenchmarks();
    benchmark::RunSpecifiedBenchmarks();
    extraProcesses().resize(0);
    benchmark::Shutdown();
    return 0;
}
