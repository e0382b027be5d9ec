// Runs warm ticks of a Guardian on the real platform, for callgrind and for counting allocations:
//
//   kiv_tick_driver [--cold] TICKS
//
// Like the tick benchmark, it lays out a scratch Kiv.app with the driver inside it as its guardian
// (the Guardian finds Kiv four levels above its own bundle), a stand-in Kiv (a copy of /bin/sleep) and a
// scratch HOME holding "yes" and a fresh heartbeat of the stand-in, then runs its copy there. The copy
// ticks once (the tick that first sees the stand-in), then TICKS more, checks after each one that the
// Guardian still sees the stand-in and has nothing to do, and prints the heap allocations (calls of
// operator new) of those warm ticks. With --cold it overwrites 64 MiB between two ticks, so that a
// cache simulator sees each tick start with the caches of a process that has slept for 3 s.
//
// Under valgrind, run it with --trace-children=yes (the copy is a child) and
// --trace-children-skip='*/Contents/MacOS/Kiv': a stand-in run under valgrind shows valgrind's own
// executable in /proc/<pid>/exe, lies in no bundle, and is not found. That is what makes the tick
// benchmark's own check fail under valgrind without the skip. And valgrind 3.19 does not know
// pidfd_open (system call 434): it answers ENOSYS, the platform then lists Kiv without a pidfd and
// cannot remember it, and every tick scans /proc, which no tick of the real guardian does. So when
// pidfd_open answers ENOSYS, this program gives the platform an eventfd in its place: like the pidfd
// of a live process it never polls readable, and a warm tick makes the same calls on it. To count
// the ticks alone, add
// --toggle-collect='Guardian::tick()' and take the difference of two runs with different TICKS.
//
// Exit status 0 when every tick saw the stand-in, 1 otherwise, 2 on a usage error.

#include "contract/MainApplication.hpp"
#include "guardian/Guardian.hpp"
#include "platform/Date.hpp"
#include "platform/ProcessInfo.hpp"

#include "bench/ExtraProcesses.hpp"
#include "bench/ScratchRun.hpp"
#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <dlfcn.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::size_t allocations = 0;

} // namespace

// Interposes on the C library's syscall(2) for the whole program, the platform layer included (see the
// top of the file); every other call goes to the C library's as it is.
extern "C" long syscall(long number, ...) noexcept {
    using Syscall = long (*)(long, ...);
    static const auto real = reinterpret_cast<Syscall>(::dlsym(RTLD_NEXT, "syscall"));
    std::va_list arguments;
    va_start(arguments, number);
    long values[6];
    for (long& value : values) {
        value = va_arg(arguments, long);
    }
    va_end(arguments);
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const long result = real(number, values[0], values[1], values[2], values[3], values[4], values[5]);
    if (result < 0 && errno == ENOSYS && number == SYS_pidfd_open) {
        return ::eventfd(0, EFD_CLOEXEC);
    }
    return result;
}

// Every allocation of the program goes through these two; the sized and aligned forms of delete are
// not replaced, since only the count of allocations matters here.
void* operator new(std::size_t size) {
    ++allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

namespace {

namespace fs = std::filesystem;

constexpr const char* scratchVariable = "KIV_TICK_DRIVER_SCRATCH";

void writeInfoPlist(const fs::path& bundle, std::string_view identifier, std::string_view executable) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    testsupport::writeWhole(bundle / "Contents" / "Info.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                            "\t<key>CFBundleIdentifier</key>\n\t<string>" +
                                std::string(identifier) +
                                "</string>\n\t<key>CFBundleExecutable</key>\n\t<string>" +
                                std::string(executable) + "</string>\n</dict>\n</plist>\n");
}

void writeRuntimeFiles(const fs::path& home, pid_t kiv) {
    const fs::path directory = home / std::string(contract::runtimeDirectoryRelativePath);
    fs::create_directories(directory);
    testsupport::writeWhole(directory / std::string(contract::recoveryFlagFileName),
                            std::string(contract::recoveryFlagOn));
    char record[160];
    std::snprintf(record, sizeof record, "{\"pid\":%d,\"uptime\":%.6f,\"time\":%.6f}", static_cast<int>(kiv),
                  platform::ProcessInfo::systemUptime(), platform::Date::now().timeIntervalSince1970);
    testsupport::writeWhole(directory / std::string(contract::heartbeatFileName), record);
}

// The child side: the ticks themselves.
int runTicks(long ticks, bool cold) {
    const fs::path scratch(std::getenv(scratchVariable));
    const fs::path kivProgram = scratch / "Kiv.app" / "Contents" / "MacOS" / "Kiv";
    fs::copy_file("/bin/sleep", kivProgram, fs::copy_options::overwrite_existing);
    const pid_t kiv = bench::startDying(kivProgram.c_str(), "infinity");
    writeRuntimeFiles(scratch / "home", kiv);
    // Until its exec, the child shows this program as its executable; a first tick that came too early
    // would not find Kiv and would launch one.
    const std::string exeLink = "/proc/" + std::to_string(kiv) + "/exe";
    const fs::path wanted = fs::canonical(kivProgram);
    for (int attempt = 0;; ++attempt) {
        std::error_code error;
        if (fs::read_symlink(exeLink, error) == wanted) {
            break;
        }
        if (attempt == 500) {
            std::fprintf(stderr, "kiv_tick_driver: the stand-in Kiv did not start\n");
            bench::killAndReap(kiv);
            return 1;
        }
        ::usleep(10'000);
    }

    std::vector<unsigned char> evict(cold ? std::size_t{64} << 20 : 0);
    auto guardian = std::make_shared<Guardian>();
    guardian->tick();
    bool healthy = guardian->state.lastPID == kiv;
    const std::size_t before = allocations;
    std::size_t evicting = 0;
    for (long tick = 0; tick < ticks && healthy; ++tick) {
        if (cold) {
            const std::size_t start = allocations;
            for (std::size_t at = 0; at < evict.size(); at += 64) {
                evict[at] = static_cast<unsigned char>(evict[at] + 1);
            }
            evicting += allocations - start;
        }
        guardian->tick();
        healthy = guardian->state.lastPID == kiv && !guardian->state.launching;
    }
    const std::size_t made = allocations - before - evicting;
    bench::killAndReap(kiv);
    if (!healthy) {
        std::fprintf(stderr, "kiv_tick_driver: a tick did not see the stand-in Kiv (pid %d)\n",
                     static_cast<int>(kiv));
        return 1;
    }
    std::printf("ticks %ld allocations %zu per tick %.2f\n", ticks, made,
                ticks > 0 ? static_cast<double>(made) / static_cast<double>(ticks) : 0.0);
    return 0;
}

// The parent side: the scratch layout, the copy's run, the clean-up.
int runFromScratchLayout(char** argv) {
    testsupport::ScratchDirectory directory("kiv-tick-driver");
    const fs::path kivBundle = directory.path() / "Kiv.app";
    writeInfoPlist(kivBundle, contract::bundleIdentifier, "Kiv");
    const fs::path macOS =
        kivBundle / std::string(contract::guardianBundleRelativePath) / "Contents" / "MacOS";
    fs::create_directories(macOS);
    fs::create_directories(directory.path() / "home");
    const fs::path copy = macOS / "kiv_tick_driver";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);

    return bench::runCopy(copy, argv, directory.path() / "home", scratchVariable, directory.path(),
                          "kiv_tick_driver");
}

} // namespace

int main(int argc, char** argv) {
    const bool cold = argc == 3 && std::string_view(argv[1]) == "--cold";
    long ticks = 0;
    const char* count = argc >= 2 ? argv[argc - 1] : "";
    const char* countEnd = count + std::strlen(count);
    if (argc != (cold ? 3 : 2) || std::from_chars(count, countEnd, ticks).ptr != countEnd || ticks < 0) {
        std::fprintf(stderr, "usage: kiv_tick_driver [--cold] TICKS\n");
        return 2;
    }
    if (std::getenv(scratchVariable) == nullptr) {
        return runFromScratchLayout(argv);
    }
    return runTicks(ticks, cold);
}
