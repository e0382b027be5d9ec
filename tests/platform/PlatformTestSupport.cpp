/*
 * Builds throwaway application bundles around a copy of the helper program, and runs real
 * processes that end with the object holding them. A bundle gets its property list first, which
 * also creates Contents, and then its executable. A child can be held by its number alone, since
 * that number stays taken until waitpid collects it. A process that is not a child is held through
 * a pidfd, because its number could pass to another process once it has ended.
 */
#include "tests/platform/PlatformTestSupport.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platformtest {

std::filesystem::path helperProgram() {
    return KIV_PLATFORM_TEST_HELPER;
}

std::string uniqueIdentifier(const std::string& tag) {
    // Atomic and incremented before use, so calls from several threads still get different
    // numbers: a first call with the tag "order" in process 4711 gives io.kiv.test.4711.order.1.
    static std::atomic<int> counter{0};
    return "io.kiv.test." + std::to_string(getpid()) + "." + tag + "." + std::to_string(++counter);
}

void writeInfoPlist(const std::filesystem::path& bundle, const std::string& identifier,
                    const std::string& executable, PlistFormat format) {
    std::filesystem::create_directories(bundle / "Contents");
    std::string bytes;
    if (format == PlistFormat::xml) {
        // Written by hand, as a developer would, rather than by the library that reads it.
        bytes = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                "<plist version=\"1.0\">\n<dict>\n"
                "\t<key>CFBundleName</key>\n\t<string>Scratch</string>\n";
        if (!identifier.empty()) {
            bytes += "\t<key>CFBundleIdentifier</key>\n\t<string>" + identifier + "</string>\n";
        }
        if (!executable.empty()) {
            bytes += "\t<key>CFBundleExecutable</key>\n\t<string>" + executable + "</string>\n";
        }
        bytes += "</dict>\n</plist>\n";
    } else {
        plist_t root = plist_new_dict();
        plist_dict_set_item(root, "CFBundleName", plist_new_string("Scratch"));
        if (!identifier.empty()) {
            plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string(identifier.c_str()));
        }
        if (!executable.empty()) {
            plist_dict_set_item(root, "CFBundleExecutable", plist_new_string(executable.c_str()));
        }
        char* data = nullptr;
        uint32_t length = 0;
        plist_to_bin(root, &data, &length);
        // The dictionary owns the nodes set into it, so this one call frees the whole tree. The
        // bytes in data are a separate buffer and outlive it.
        plist_free(root);
        if (data == nullptr) {
            throw std::runtime_error("plist_to_bin failed");
        }
        // Copied by length, since binary data can hold zero bytes that would cut a C string short.
        bytes.assign(data, length);
        plist_to_bin_free(data);
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // prefix test.
        if (bytes.rfind("bplist00", 0) != 0) {
            throw std::runtime_error("plist_to_bin wrote no binary property list");
        }
    }
    std::ofstream out(bundle / "Contents" / "Info.plist", std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing here brings out write errors that the destructor would swallow. A failed open is
    // caught too, because the stream is then already in a failed state.
    if (!out.flush()) {
        throw std::runtime_error("cannot write Info.plist");
    }
}

ScratchBundle makeBundle(const std::filesystem::path& directory, const std::string& name,
                         const std::string& identifier, PlistFormat format,
                         const std::string& executableName) {
    ScratchBundle bundle{directory / (name + ".app"), {}, identifier};
    writeInfoPlist(bundle.location, identifier, executableName, format);
    std::filesystem::create_directories(bundle.location / "Contents" / "MacOS");
    bundle.executable = bundle.location / "Contents" / "MacOS" / executableName;
    // Throws if the target exists, so a name can be used only once per directory. A real copy
    // makes /proc name a file inside the bundle.
    std::filesystem::copy_file(helperProgram(), bundle.executable);
    return bundle;
}

ChildProcess::ChildProcess(const std::filesystem::path& executable, std::vector<std::string> arguments,
                           const std::filesystem::path& standardOutput) {
    std::vector<std::string> strings{executable.string()};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : strings) {
        // These pointers lead into the strings themselves, so the vector must be complete before
        // this loop and must live until the spawn returns.
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!standardOutput.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, standardOutput.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0666);
    }
    int error = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (error != 0) {
        pid_ = -1;
        throw std::system_error(error, std::system_category(), "posix_spawn " + executable.string());
    }
}

ChildProcess::~ChildProcess() {
    // After reap() pid_ is -1, and kill(-1, SIGKILL) would hit every process this user may signal.
    if (pid_ > 0) {
        (void)kill(pid_, SIGKILL);
        (void)reap();
    }
}

std::optional<int> ChildProcess::reap() {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    int status = 0;
    pid_t result = 0;
    do {
        result = waitpid(pid_, &status, 0);
    } while (result < 0 && errno == EINTR);
    // Cleared even when waitpid failed, so that the destructor can neither signal nor wait for a
    // number that may belong to another process by then.
    pid_ = -1;
    if (result < 0) {
        return std::nullopt;
    }
    return status;
}

ForeignProcess::ForeignProcess(pid_t pid)
    : pid_(pid), pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}

ForeignProcess::~ForeignProcess() {
    // The process was already gone, or could not be opened, when the constructor ran: there is
    // nothing to signal or close.
    if (pidfd_ < 0) {
        return;
    }
    (void)syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    // A pidfd becomes readable when its process has ended, child of ours or not.
    pollfd ended{pidfd_, POLLIN, 0};
    int ready = 0;
    do {
        ready = poll(&ended, 1, 30'000);
    } while (ready < 0 && errno == EINTR);
    close(pidfd_);
}

} // namespace platformtest
