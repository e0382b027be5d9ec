// What re-validating the sole-instance claim costs, against what a warm tick costs at the least.
//
//   BM_ClaimCheck      one check of a held claim, nothing changed: every candidate directory opened
//                      by its path and the lock's name looked up in each (a scratch XDG_RUNTIME_DIR,
//                      /run/user/<uid> when there is one, /dev/shm/io.kiv-<uid>, the home's claims
//                      directory)
//   BM_TickFloorCalls  the system calls of a warm guardian tick without its wake-up, as
//                      bench/floor/TickFloor.cpp makes them: the flag and the heartbeat read, the known
//                      instance's pidfd polled, its executable read and its Info.plist stat'ed
//
// The guardian checks its claim every other tick (guardian/Entry.cpp); half the ratio of the two says
// what that adds to a tick.

#include "platform/linux/SoleInstanceClaim.hpp"

#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

void BM_ClaimCheck(benchmark::State& state) {
    testsupport::ScratchDirectory scratch{"kiv-claim-bench"};
    const std::filesystem::path runtime = scratch.path() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    if (::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1) != 0) {
        state.SkipWithError("setenv");
        return;
    }
    auto claim =
        platform::linux_detail::SoleInstanceClaim::take("io.kiv.benchmark", scratch.path() / "Kiv.app");
    if (!claim) {
        state.SkipWithError("the claim was refused");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(claim->check());
    }
    claim->removeFiles();
}
BENCHMARK(BM_ClaimCheck);

// Reads `path` as the guardian's readers do: open, fstat, read to end of file (two reads), close.
void readSmallFile(const char* path) {
    static char buffer[128];
    const int file = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status {};
    benchmark::DoNotOptimize(::fstat(file, &status));
    benchmark::DoNotOptimize(::read(file, buffer, sizeof buffer));
    benchmark::DoNotOptimize(::read(file, buffer, sizeof buffer));
    (void)::close(file);
}

void BM_TickFloorCalls(benchmark::State& state) {
    testsupport::ScratchDirectory scratch{"kiv-floor-bench"};
    const std::string flag = (scratch.path() / "recovery-enabled").string();
    const std::string heartbeat = (scratch.path() / "heartbeat.json").string();
    const std::string infoPlist = (scratch.path() / "Info.plist").string();
    testsupport::writeWhole(flag, "yes");
    testsupport::writeWhole(heartbeat, R"({"pid":1234,"uptime":12345.678901,"time":1766100000.123456})");
    testsupport::writeWhole(infoPlist, "<plist/>");
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (pidfd < 0) {
        state.SkipWithError("pidfd_open");
        return;
    }
    char executable[4096];
    for (auto _ : state) {
        readSmallFile(flag.c_str());
        benchmark::DoNotOptimize(::syscall(SYS_getpid));
        pollfd instance{pidfd, POLLIN, 0};
        benchmark::DoNotOptimize(::poll(&instance, 1, 0));
        benchmark::DoNotOptimize(::readlink("/proc/self/exe", executable, sizeof executable));
        struct stat status {};
        benchmark::DoNotOptimize(::stat(infoPlist.c_str(), &status));
        readSmallFile(heartbeat.c_str());
    }
    (void)::close(pidfd);
}
BENCHMARK(BM_TickFloorCalls);

} // namespace
