// A tiny program for the platform tests: copied into scratch bundles, where it is listed, launched,
// killed and asked for its own bundle.
//
//   PlatformTestHelper [anything...]          waits until killed (other arguments are ignored)
//   PlatformTestHelper --print-bundle         reads standard input to its end, then prints
//                                             Bundle::main()'s location and exits (the reading lets a
//                                             test change the executable on disk first)
//   PlatformTestHelper --exec-on-usr1 PATH    waits; at SIGUSR1 it execs PATH (no arguments)
//   PlatformTestHelper --non-dumpable         makes itself non-dumpable (its /proc/<pid>/exe can then
//                                             be read by no ordinary user), then waits
//   PlatformTestHelper --daemonize           forks; the parent exits 0 and the child waits, without an exec
//   PlatformTestHelper --exec-in-gap MIB PATH
//                                             fills MIB MiB of memory, prints "ready" and waits for
//                                             SIGUSR1; then a thread unmaps the memory, and while it is in
//                                             that munmap the main thread prints "exec" and execs PATH (no
//                                             arguments): the exec has opened PATH long before /proc shows
//                                             it, since it waits for the other thread to end
//   PlatformTestHelper --start-and-list EXECUTABLE BUNDLE IDENTIFIER
//                                             starts EXECUTABLE --non-dumpable by hand (posix_spawn), waits
//                                             until its executable can't be read, then prints "started
//                                             <pid>", "unreadable yes|no", "listed <pid>..." for the
//                                             running applications of IDENTIFIER at BUNDLE, "reopened
//                                             <pid>" for an open of BUNDLE, and kills both
//   PlatformTestHelper --unplaced-and-look BUNDLE IDENTIFIER
//                                             starts itself --non-dumpable with the first argument
//                                             "unplaced" (which places it nowhere), waits until its
//                                             executable can't be read, lists IDENTIFIER at BUNDLE, and
//                                             after a settling time twice more: prints "scanned <n>" for
//                                             how many of those two read the process table; kills it
//   PlatformTestHelper --main-thread-exits    starts a thread that waits, then ends its main thread
//                                             (the thread-group leader shows as a zombie)
//   PlatformTestHelper --claim               claims the one instance of its bundle, prints "claimed" or
//                                             "refused", then waits until killed
//   PlatformTestHelper --claim-and-return    the same, then returns from main (a normal exit)
//   PlatformTestHelper --claim-and-run       the same, then runs the main run loop, as the guardian
//                                             does, and returns 0 from main once it stops
//   PlatformTestHelper --claims N            N times one after another: forks a child that claims and
//                                             exits; prints "refused <count>" for the children refused
//   PlatformTestHelper --bind-abstract NAME  binds and listens on NAME in the abstract socket namespace,
//                                             prints "bound" or "failed", then waits until killed
//   PlatformTestHelper --open-and-list BUNDLE IDENTIFIER
//                                             opens BUNDLE through the workspace with the argument
//                                             --non-dumpable, waits until its executable can't be read,
//                                             then prints "launched <pid>", "listed <pid>..." for the
//                                             running applications of IDENTIFIER, "reopened <pid>" for
//                                             a second open of BUNDLE, and kills what it launched

#include "platform/Application.hpp"
#include "platform/Bundle.hpp"
#include "platform/RunningApplication.hpp"
#include "platform/SingleInstance.hpp"
#include "platform/Workspace.hpp"
#include "platform/linux/ProcFs.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <atomic>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t execRequested = 0;

void onUsr1(int) {
    execRequested = 1;
}

[[noreturn]] void waitForever() {
    while (true) {
        pause();
    }
}

std::optional<platform::RunningApplication> openAndWait(const char* bundle) {
    auto promise = std::make_shared<std::promise<std::optional<platform::RunningApplication>>>();
    std::future<std::optional<platform::RunningApplication>> result = promise->get_future();
    platform::OpenConfiguration configuration;
    configuration.activates = false;
    configuration.arguments = {"--non-dumpable"};
    platform::Workspace::shared().openApplication(
        bundle, configuration,
        [promise](std::optional<platform::RunningApplication> application, std::error_code) {
            promise->set_value(std::move(application));
        });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        return std::nullopt;
    }
    return result.get();
}

int openAndList(const char* bundle, const char* identifier) {
    std::optional<platform::RunningApplication> launched = openAndWait(bundle);
    if (!launched) {
        std::printf("launch failed\n");
        return 1;
    }
    std::printf("launched %d\n", launched->processIdentifier());
    std::string link = "/proc/" + std::to_string(launched->processIdentifier()) + "/exe";
    char target[4096];
    for (int attempt = 0; attempt < 500 && readlink(link.c_str(), target, sizeof target) >= 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("unreadable %s\n", readlink(link.c_str(), target, sizeof target) < 0 ? "yes" : "no");
    std::printf("listed");
    for (const auto& application : platform::RunningApplication::runningApplications(identifier)) {
        std::printf(" %d", application.processIdentifier());
    }
    std::printf("\n");
    std::optional<platform::RunningApplication> again = openAndWait(bundle);
    std::printf("reopened %d\n", again ? again->processIdentifier() : 0);
    (void)launched->forceTerminate();
    if (again && again->processIdentifier() != launched->processIdentifier()) {
        (void)again->forceTerminate();
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The exec waits for the other thread, which is inside a long munmap, to end.
int execInGap(std::size_t mebibytes, const char* path) {
    const std::size_t size = mebibytes << 20;
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return 1;
    }
    (void)madvise(memory, size, MADV_NOHUGEPAGE); // small pages: the slowest unmap per byte
    auto* bytes = static_cast<char*>(memory);
    for (std::size_t at = 0; at < size; at += 4096) {
        bytes[at] = 1;
    }
    sigset_t usr1;
    if (sigemptyset(&usr1) != 0 || sigaddset(&usr1, SIGUSR1) != 0 ||
        sigprocmask(SIG_BLOCK, &usr1, nullptr) != 0) {
        return 1;
    }
    std::printf("ready\n");
    int signal = 0;
    if (std::fflush(stdout) != 0 || sigwait(&usr1, &signal) != 0) {
        return 1;
    }
    std::atomic<bool> unmapping{false};
    std::thread([&] {
        unmapping = true;
        (void)munmap(memory, size);
        waitForever();
    }).detach();
    while (!unmapping) {
        std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::printf("exec\n");
    if (std::fflush(stdout) != 0) {
        return 1;
    }
    execl(path, path, static_cast<char*>(nullptr));
    return 127;
}

int startAndList(const char* executable, const char* bundle, const char* identifier) {
    char nonDumpable[] = "--non-dumpable";
    std::string program = executable;
    char* arguments[] = {program.data(), nonDumpable, nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, executable, nullptr, nullptr, arguments, environ) != 0) {
        std::printf("start failed\n");
        return 1;
    }
    std::printf("started %d\n", child);
    std::string link = "/proc/" + std::to_string(child) + "/exe";
    char target[4096];
    for (int attempt = 0; attempt < 500 && readlink(link.c_str(), target, sizeof target) >= 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("unreadable %s\n", readlink(link.c_str(), target, sizeof target) < 0 ? "yes" : "no");
    std::printf("listed");
    for (const auto& application : platform::RunningApplication::runningApplications(identifier, bundle)) {
        std::printf(" %d", application.processIdentifier());
    }
    std::printf("\n");
    std::optional<platform::RunningApplication> again = openAndWait(bundle);
    std::printf("reopened %d\n", again ? again->processIdentifier() : 0);
    if (again && again->processIdentifier() != child) {
        (void)again->forceTerminate();
    }
    (void)kill(child, SIGKILL);
    int status = 0;
    (void)waitpid(child, &status, 0);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int unplacedAndLook(const char* bundle, const char* identifier) {
    char unplaced[] = "unplaced";
    char nonDumpable[] = "--non-dumpable";
    char* arguments[] = {unplaced, nonDumpable, nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, arguments, environ) != 0) {
        return 1;
    }
    std::string link = "/proc/" + std::to_string(child) + "/exe";
    char target[4096];
    for (int attempt = 0; attempt < 500 && readlink(link.c_str(), target, sizeof target) >= 0; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto look = [&] {
        const std::uint64_t before = platform::linux_detail::processTableReadsForTesting();
        (void)platform::RunningApplication::runningApplications(identifier, bundle).all();
        return platform::linux_detail::processTableReadsForTesting() != before;
    };
    (void)look();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const int scanned = (look() ? 1 : 0) + (look() ? 1 : 0);
    std::printf("unreadable %s\n", readlink(link.c_str(), target, sizeof target) < 0 ? "yes" : "no");
    std::printf("scanned %d\n", scanned);
    (void)kill(child, SIGKILL);
    int status = 0;
    (void)waitpid(child, &status, 0);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Each claim in a child of its own, since a process keeps the claim it got.
int countRefusedClaims(int claims) {
    int refused = 0;
    for (int i = 0; i < claims; ++i) {
        pid_t child = fork();
        if (child < 0) {
            return 1;
        }
        if (child == 0) {
            _exit(platform::claimSoleInstanceOfMainBundle() ? 0 : 3);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR) {
                return 1;
            }
        }
        refused += WIFEXITED(status) && WEXITSTATUS(status) == 3 ? 1 : 0;
    }
    std::printf("refused %d\n", refused);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

bool bindAbstract(const char* name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(name);
    if (length + 1 > sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path + 1, name, length);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); // held until the process is killed
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    return fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
           listen(fd, SOMAXCONN) == 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--print-bundle") == 0) {
        char buffer[64];
        ssize_t count = 0;
        do {
            count = read(STDIN_FILENO, buffer, sizeof buffer);
        } while (count > 0 || (count < 0 && errno == EINTR));
        std::printf("%s", platform::Bundle::main().bundleURL().c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--exec-on-usr1") == 0) {
        struct sigaction action {};
        action.sa_handler = onUsr1;
        if (sigaction(SIGUSR1, &action, nullptr) != 0) {
            return 1;
        }
        while (!execRequested) {
            pause();
        }
        execl(argv[2], argv[2], static_cast<char*>(nullptr));
        return 127;
    }
    if (argc == 2 && std::strcmp(argv[1], "--non-dumpable") == 0) {
        if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
            return 1;
        }
        waitForever();
    }
    if (argc == 2 && std::strcmp(argv[1], "--daemonize") == 0) {
        const pid_t child = fork();
        if (child < 0) {
            return 1;
        }
        if (child > 0) {
            return 0;
        }
        waitForever();
    }
    if (argc == 4 && std::strcmp(argv[1], "--exec-in-gap") == 0) {
        return execInGap(static_cast<std::size_t>(std::atoll(argv[2])), argv[3]);
    }
    if (argc == 5 && std::strcmp(argv[1], "--start-and-list") == 0) {
        return startAndList(argv[2], argv[3], argv[4]);
    }
    if (argc == 4 && std::strcmp(argv[1], "--unplaced-and-look") == 0) {
        return unplacedAndLook(argv[2], argv[3]);
    }
    if (argc == 2 && std::strcmp(argv[1], "--main-thread-exits") == 0) {
        std::thread([] { waitForever(); }).detach();
        pthread_exit(nullptr);
    }
    if (argc == 2 && std::strcmp(argv[1], "--claim") == 0) {
        std::printf("%s\n", platform::claimSoleInstanceOfMainBundle() ? "claimed" : "refused");
        if (std::fflush(stdout) != 0) {
            return 1;
        }
        waitForever();
    }
    if (argc == 2 && std::strcmp(argv[1], "--claim-and-return") == 0) {
        std::printf("%s\n", platform::claimSoleInstanceOfMainBundle() ? "claimed" : "refused");
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--claim-and-run") == 0) {
        std::printf("%s\n", platform::claimSoleInstanceOfMainBundle() ? "claimed" : "refused");
        if (std::fflush(stdout) != 0) {
            return 1;
        }
        platform::Application::shared().run();
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--claims") == 0) {
        return countRefusedClaims(std::atoi(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], "--bind-abstract") == 0) {
        std::printf("%s\n", bindAbstract(argv[2]) ? "bound" : "failed");
        if (std::fflush(stdout) != 0) {
            return 1;
        }
        waitForever();
    }
    if (argc == 4 && std::strcmp(argv[1], "--open-and-list") == 0) {
        return openAndList(argv[2], argv[3]);
    }
    waitForever();
}
