#pragma once
// The parent side of a program that runs a copy of itself from a scratch bundle layout (the benchmarks
// and the tick driver): the copy's environment and its run.
//
// Thread: the main thread, before anything else runs. Blocks until the copy has exited.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

// Starts `copy` with `argv` (argv[0] becomes the copy's path) in the caller's environment with HOME set
// to `home` and `scratchVariable` to `scratch`, and waits for it. Ctrl-C and the like reach the copy
// too; this side ignores them, so that it outlives the copy and its caller can remove the scratch
// directory. Returns the copy's exit status, or 1 (after saying why on standard error, as `who`) when
// it could not be started or did not exit.
inline int runCopy(const std::filesystem::path& copy, char** argv, const std::filesystem::path& home,
                   const char* scratchVariable, const std::filesystem::path& scratch, const char* who) {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::string_view entry(*variable);
            !entry.starts_with("HOME=") && !entry.starts_with(scratchVariable)) {
            environment.emplace_back(entry);
        }
    }
    environment.push_back("HOME=" + home.string());
    environment.push_back(std::string(scratchVariable) + "=" + scratch.string());
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = copy.string();
    argv[0] = program.data();

    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    pid_t child = 0;
    if (const int error = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data());
        error != 0) {
        std::fprintf(stderr, "%s: cannot start %s: %s\n", who, program.c_str(), std::strerror(error));
        return 1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "%s: waitpid: %s\n", who, std::strerror(errno));
            return 1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace bench
