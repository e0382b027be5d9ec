// What a whole RunningApplication::runningApplications() walk costs when the Info.plist it meets has
// changed (the look-ups at different process counts are in SupervisionBenchmark.cpp):
//
//   oneInstanceChangedPlist  a scratch bundle's process is running and its Info.plist's time moves
//                            before every walk, so the cache must read it again and libplist is loaded
//                            to parse it: what every walk would cost without the cache
//
//   firstMatchFullListing/copies:N  the walk to the first process from one bundle location in the full
//                            listing, while N copies of the same identifier run from another location
//                            and were listed before it: each is confirmed (poll, readlink, stat) first
//   firstMatchOneLocation/copies:N  the same walk in the listing for that location: the copies cost
//                            nothing
//   noInstanceOneLocation    the listing for a location from which nothing runs, once the exec watch
//                            has seen a scan find nothing there: no scan of /proc
//
// The "processes" counter is the number of processes in /proc during the run.

#include "platform/RunningApplication.hpp"

#include "tests/support/ScratchDirectory.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

double processCount() {
    double count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
            ++count;
        }
    }
    return count;
}

// A bundle in a scratch directory holding a copy of /bin/sleep, running for as long as this object
// lives; killed, reaped and removed by the destructor.
class RunningScratchBundle {
  public:
    explicit RunningScratchBundle(const std::string& identifier, int processes = 1) {
        std::filesystem::path contents = directory_.path() / "Bench.app" / "Contents";
        location_ = std::filesystem::weakly_canonical(directory_.path() / "Bench.app");
        std::filesystem::create_directories(contents / "MacOS");
        infoPlist_ = contents / "Info.plist";
        std::ofstream(infoPlist_) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                     "<plist version=\"1.0\">\n<dict>\n"
                                     "\t<key>CFBundleIdentifier</key>\n\t<string>"
                                  << identifier
                                  << "</string>\n"
                                     "\t<key>CFBundleExecutable</key>\n\t<string>sleep</string>\n"
                                     "</dict>\n</plist>\n";
        std::filesystem::path executable = contents / "MacOS" / "sleep";
        std::filesystem::copy_file("/bin/sleep", executable);
        std::string program = executable.string();
        std::string duration = "3600";
        char* argv[] = {program.data(), duration.data(), nullptr};
        for (int started = 0; started < processes; ++started) {
            pid_t pid = -1;
            int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ);
            if (error != 0) {
                stop();
                throw std::system_error(error, std::system_category(), "posix_spawn");
            }
            pids_.push_back(pid);
        }
    }

    // The processes go first; the directory is removed after this body, when directory_ goes.
    ~RunningScratchBundle() { stop(); }

    const std::filesystem::path& location() const { return location_; }

    RunningScratchBundle(const RunningScratchBundle&) = delete;
    RunningScratchBundle& operator=(const RunningScratchBundle&) = delete;

    // Moves the Info.plist's modification time to a new value, so the next scan cannot use the cache.
    void touchInfoPlist() {
        ++stamp_;
        timespec times[2] = {{0, UTIME_OMIT}, {stamp_, 0}};
        if (utimensat(AT_FDCWD, infoPlist_.c_str(), times, 0) != 0) {
            throw std::system_error(errno, std::system_category(), "utimensat");
        }
    }

  private:
    void stop() {
        for (pid_t pid : pids_) {
            (void)kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pids_.clear();
    }

    testsupport::ScratchDirectory directory_{"kiv-bench"};
    std::filesystem::path location_;
    std::filesystem::path infoPlist_;
    std::vector<pid_t> pids_;
    time_t stamp_ = 1'000'000'000;
};

std::string benchIdentifier() {
    return "io.kiv.bench." + std::to_string(getpid());
}

void oneInstanceChangedPlist(benchmark::State& state) {
    const std::string identifier = benchIdentifier() + ".changed";
    RunningScratchBundle bundle(identifier);
    for (auto _ : state) {
        bundle.touchInfoPlist();
        auto applications = platform::RunningApplication::runningApplications(identifier).all();
        benchmark::DoNotOptimize(applications);
        if (applications.size() != 1) {
            state.SkipWithError("the running scratch bundle was not listed once");
        }
    }
    state.counters["processes"] = processCount();
}
BENCHMARK(oneInstanceChangedPlist)->Unit(benchmark::kMicrosecond);

// The first application from `location` in a walk of `listing`.
bool firstFrom(platform::RunningApplicationList listing, const std::filesystem::path& location) {
    for (const auto& application : listing) {
        if (application.bundleURL() == location) {
            return true;
        }
    }
    return false;
}

// N copies from another location, listed (and so known) before the bundle's own process starts.
void firstMatch(benchmark::State& state, bool oneLocation) {
    const std::string identifier = benchIdentifier() + (oneLocation ? ".one" : ".full");
    RunningScratchBundle copies(identifier, static_cast<int>(state.range(0)));
    (void)platform::RunningApplication::runningApplications(identifier).all();
    RunningScratchBundle own(identifier);
    for (auto _ : state) {
        const bool found = firstFrom(
            oneLocation ? platform::RunningApplication::runningApplications(identifier, own.location())
                        : platform::RunningApplication::runningApplications(identifier),
            own.location());
        if (!found) {
            state.SkipWithError("the bundle's own process was not listed");
        }
    }
    state.counters["processes"] = processCount();
}
void firstMatchFullListing(benchmark::State& state) {
    firstMatch(state, false);
}
void firstMatchOneLocation(benchmark::State& state) {
    firstMatch(state, true);
}
BENCHMARK(firstMatchFullListing)->ArgName("copies")->Arg(0)->Arg(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(firstMatchOneLocation)->ArgName("copies")->Arg(0)->Arg(300)->Unit(benchmark::kMicrosecond);

void noInstanceOneLocation(benchmark::State& state) {
    const std::string identifier = benchIdentifier() + ".none";
    RunningScratchBundle bundle(identifier, 0);
    // Two scans a settling time apart, and from then on the watch vouches that nothing runs there.
    (void)platform::RunningApplication::runningApplications(identifier, bundle.location()).all();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    (void)platform::RunningApplication::runningApplications(identifier, bundle.location()).all();
    for (auto _ : state) {
        if (!platform::RunningApplication::runningApplications(identifier, bundle.location()).all().empty()) {
            state.SkipWithError("a process was listed from an empty bundle");
        }
    }
    state.counters["processes"] = processCount();
}
BENCHMARK(noInstanceOneLocation)->Unit(benchmark::kMicrosecond);

} // namespace
