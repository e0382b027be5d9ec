// Child processes on Linux: posix_spawn of the executable itself, no shell, no PATH search.
//
// glibc (2.24 and later) spawns with clone(CLONE_VM | CLONE_VFORK) and hands an exec failure back as
// posix_spawn's return value, so "could not start" (missing file, no execute permission, bad format)
// is told apart from "started and then failed" without a pipe of our own. Besides the environment,
// working directory and standard streams that Task.hpp names, the child inherits open descriptors.

#include "platform/Task.hpp"
#include "platform/Posix.hpp"

#include <csignal>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

namespace platform {

Task::~Task() {
    // Blocks until a child nobody waited for ends; Remove Kiv always waits before this runs.
    waitUntilExit();
}

bool Task::run() {
    // One child per Task, as on the desktop platform, where a second launch is an error.
    if (processIdentifier_ != 0) {
        return false;
    }

    // posix_spawn takes char* const[]; the strings are only read. They are built before the spawn:
    // nothing allocates between clone and exec.
    std::vector<std::string> argumentStrings{executableURL_.string()};
    argumentStrings.insert(argumentStrings.end(), arguments_.begin(), arguments_.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentStrings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    // The child starts with every signal at its default disposition and none blocked. exec resets
    // handlers but keeps ignored signals and the mask: a launcher started from a shell or a desktop
    // that ignores SIGINT would hand that on, and Kiv's removal could not be interrupted; a mask is an
    // accident of whichever thread calls run() (one that blocks SIGCHLD or SIGTERM for sigwait) and
    // would leave the child deaf to those signals. (glibc's posix_spawn still leaves its own two
    // internal signals, 32 and 33, ignored; no program uses them, and a C library that does installs
    // its handlers for them itself.)
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        return false;
    }
    sigset_t all;
    sigset_t empty;
    pid_t child = 0;
    const bool ready =
        sigfillset(&all) == 0 && sigemptyset(&empty) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
        posix_spawnattr_setsigmask(&attributes, &empty) == 0 &&
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    // With glibc a failed exec has been reaped by posix_spawn itself: no zombie is left.
    const bool started = ready && posix_spawn(&child, argumentStrings.front().c_str(), nullptr, &attributes,
                                              argv.data(), environ) == 0;
    (void)posix_spawnattr_destroy(&attributes);
    processIdentifier_ = started ? static_cast<int>(child) : 0;
    return started;
}

void Task::waitUntilExit() {
    if (processIdentifier_ == 0 || terminationStatus_) {
        return;
    }
    int status = 0;
    // Stopped children are not reported (no WUNTRACED): only the end of the child returns.
    const pid_t waited =
        posix::retryOnInterrupt([&] { return waitpid(static_cast<pid_t>(processIdentifier_), &status, 0); });
    if (waited < 0) {
        // ECHILD: the child was reaped elsewhere (SIGCHLD set to SIG_IGN, or a stray wait(-1)). It has
        // ended; its status is lost.
        return;
    }
    if (WIFEXITED(status)) {
        terminationStatus_ = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        terminationStatus_ = WTERMSIG(status);
    }
}

} // namespace platform
