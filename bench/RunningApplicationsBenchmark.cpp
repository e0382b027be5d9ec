// What a whole RunningApplication::runningApplications() walk costs when the Info.plist it meets has
// changed (the look-ups at different process counts are in SupervisionBenchmark.cpp):
//
//   oneInstanceChangedPlist  a scratch bundle's process is running and its Info.plist's time moves
//                            before every walk, so the cache must read it again and libplist is loaded
//                            to parse it: what every walk would cost without the cache
//
// The "processes" counter is the number of processes in /proc during the run.

#include "platform/RunningApplication.hpp"

#include "tests/support/ScratchDirectory.hpp"

#include <benchmark/benchmark.h>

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
    explicit RunningScratchBundle(const std::string& identifier) {
        std::filesystem::path contents = directory_.path() / "Bench.app" / "Contents";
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
        int error = posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ);
        if (error != 0) {
            pid_ = -1;
            throw std::system_error(error, std::system_category(), "posix_spawn");
        }
    }

    // The process goes first; the directory is removed after this body, when directory_ goes.
    ~RunningScratchBundle() {
        if (pid_ > 0) {
            (void)kill(pid_, SIGKILL);
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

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
    testsupport::ScratchDirectory directory_{"kiv-bench"};
    std::filesystem::path infoPlist_;
    pid_t pid_ = -1;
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

} // namespace
