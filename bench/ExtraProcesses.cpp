#include "bench/ExtraProcesses.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

namespace {

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool runsSleep(pid_t pid) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[256];
    ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length < 0) {
        return true; // gone or unreadable: nothing to wait for
    }
    target[length] = '\0';
    return std::strstr(target, "/sleep") != nullptr;
}

} // namespace

pid_t startDying(const char* program, const char* argument, pid_t group) {
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
        throw std::system_error(errno, std::system_category(), "fork");
    }
    if (child == 0) {
        // Between fork and exec: system calls only. The parent may already have ended before the
        // death signal was asked for, hence the check of the parent afterwards.
        (void)::setpgid(0, group);
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            ::_exit(1);
        }
        char* argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
        ::execv(program, argv);
        ::_exit(127);
    }
    // Also from this side, so the group is right whichever of the two runs first.
    (void)::setpgid(child, group == 0 ? child : group);
    return child;
}

void killAndReap(pid_t pid) {
    (void)::kill(pid, SIGKILL);
    reap(pid);
}

void ExtraProcesses::resize(std::size_t count) {
    if (count == 0 && group_ != 0) {
        (void)::kill(-group_, SIGKILL); // the whole group at once, then every child is reaped
        for (pid_t child : children_) {
            reap(child);
        }
        children_.clear();
        group_ = 0;
        return;
    }
    while (children_.size() > count) {
        killAndReap(children_.back());
        children_.pop_back();
    }
    if (children_.empty()) {
        group_ = 0;
    }
    const std::size_t first = children_.size();
    while (children_.size() < count) {
        pid_t child = startDying("/bin/sleep", "infinity", group_);
        if (group_ == 0) {
            group_ = child;
        }
        children_.push_back(child);
    }
    // Measure only once every new child runs sleep: a child still between fork and exec shows this
    // program as its executable, which a scan treats differently.
    for (std::size_t index = first; index < children_.size(); ++index) {
        while (!runsSleep(children_[index])) {
            ::usleep(1000);
        }
    }
}

std::size_t processCount() {
    std::size_t count = 0;
    DIR* directory = ::opendir("/proc");
    if (directory == nullptr) {
        return 0;
    }
    while (dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') {
            ++count;
        }
    }
    (void)::closedir(directory);
    return count;
}

} // namespace bench
