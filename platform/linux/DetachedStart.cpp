// The detached start on Linux: the fork to the exec and the pipes that report on it.
//
// The caller forks an intermediate, which forks the program and exits at once; the caller reaps the
// intermediate right away, so no zombie is kept and the program is not its child. Before exec the
// program makes itself a session leader, puts /dev/null on its standard streams, changes to "/" and
// restores default signal handling. Two close-on-exec pipes tie it to the caller:
//  - the status pipe carries fixed-size reports: the intermediate sends the program's process
//    identifier (or a failed fork's errno), the program a failed exec's errno. End of file without an
//    exec report means the exec succeeded, which closed the program's end. (A process forked meanwhile
//    by another thread of the caller that does not exec would hold that end too and delay the end of
//    file; in the programs only the launch worker forks.) The intermediate's report is read only once
//    it has been reaped, and only if it is there: one killed before it reported must not leave the
//    caller waiting on a pipe that the waiting program holds open.
//  - the go pipe holds the program back until the caller has taken a pidfd for it (whileHeld) and
//    sends one byte, so that pidfd names the started process and nothing else. If the caller gives up
//    instead, the pipe closes without that byte and the program exits without exec: an error is never
//    reported for a program that then starts after all.

#include "platform/linux/DetachedStart.hpp"
#include "platform/Posix.hpp"
#include "platform/linux/LaunchSeam.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

void (*linux_detail::afterProgramForkedForTesting)(pid_t program) = nullptr;

namespace {

using posix::FileDescriptor;

std::error_code lastError(int error) {
    return std::error_code(error, std::system_category());
}

// What a process between fork and exec tells the caller: a process identifier, or a negated errno.
// Written in one write of fewer than PIPE_BUF bytes, so atomically.
using Report = std::int32_t;

// The descriptors 0, 1 and 2 are about to be overwritten in the program: none of ours may be one of
// them (they would be when the caller runs with a standard stream closed). Keeps close-on-exec.
FileDescriptor aboveStandardStreams(FileDescriptor fd) {
    if (!fd || fd.get() > STDERR_FILENO) {
        return fd;
    }
    return FileDescriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

struct Pipe {
    FileDescriptor readEnd;
    FileDescriptor writeEnd;
    explicit operator bool() const { return readEnd && writeEnd; }
};

// A close-on-exec pipe with both ends above the standard streams; false when it can't be made.
Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    return {aboveStandardStreams(FileDescriptor(ends[0])), aboveStandardStreams(FileDescriptor(ends[1]))};
}

// Reads one report; false at end of file, on a short read or an error. EINTR is retried.
bool readReport(int fd, Report& report) {
    return posix::readAll(fd, &report, sizeof report).count == sizeof report;
}

// Whether the pipe holds data (or has reached end of file) now, without waiting. A report is written
// in one write, so once any of it is readable all of it is.
bool reportArrived(int fd) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = posix::retryOnInterrupt([&entry] { return ::poll(&entry, 1, 0); });
    return ready > 0 && (entry.revents & (POLLIN | POLLHUP)) != 0;
}

// ---- Between fork and exec -------------------------------------------------------------------------
// The danger zone. The forked processes are copies of a multi-threaded process in which only the
// forking thread exists: any lock (malloc's, stdio's, a mutex of ours) may be held forever by a thread
// that is gone. Only async-signal-safe system calls are made here, on memory prepared before the fork:
// no allocation, no C++ library, no errno-dependent library code; every exit is _exit (no atexit
// handlers, no static destructors, no stdio flush of the parent's buffers).

[[noreturn]] void reportAndExit(int fd, Report report, int status) {
    (void)posix::writeAll(fd, &report, sizeof report);
    ::_exit(status);
}

struct ChildPlan {
    const char* executable = nullptr;
    char* const* argv = nullptr;
    int devNull = -1;
    int statusWrite = -1;
    int goRead = -1;
    int goWrite = -1;
};

[[noreturn]] void runProgram(const ChildPlan& plan) {
    // The worker's end of the go pipe: held here it would keep the read below from ever seeing end of
    // file should the worker die.
    (void)::close(plan.goWrite);
    char go = 0;
    if (posix::readAll(plan.goRead, &go, 1).count != 1) {
        ::_exit(127); // end of file without the go byte: the worker gave up on this launch
    }

    if (::setsid() < 0 || ::dup2(plan.devNull, STDIN_FILENO) < 0 || ::dup2(plan.devNull, STDOUT_FILENO) < 0 ||
        ::dup2(plan.devNull, STDERR_FILENO) < 0 || ::chdir("/") != 0) {
        reportAndExit(plan.statusWrite, -errno, 127);
    }
    // Handlers are reset by exec anyway; ignored signals are not, and the program is owed defaults.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        (void)::sigaction(signal, &defaults, nullptr); // SIGKILL, SIGSTOP and reserved ones refuse
    }
    // Every other descriptor this process inherited is closed by the exec, our status pipe end
    // included (which is what signals success). Without close_range (ENOSYS before Linux 5.11) they
    // are inherited; that is no reason to fail the start.
    (void)::syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    ::sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    // The caller's environment as it was at the fork (setenv on another thread meanwhile is the
    // caller's race, as with every reader of environ).
    ::execve(plan.executable, plan.argv, environ);
    reportAndExit(plan.statusWrite, -errno, 127);
}

[[noreturn]] void runIntermediate(const ChildPlan& plan) {
    const pid_t program = ::fork();
    if (program < 0) {
        reportAndExit(plan.statusWrite, -errno, 1);
    }
    if (program == 0) {
        runProgram(plan);
    }
    if (linux_detail::afterProgramForkedForTesting != nullptr) {
        linux_detail::afterProgramForkedForTesting(program);
    }
    reportAndExit(plan.statusWrite, program, 0);
}
// ---- End of the danger zone ------------------------------------------------------------------------

// Every signal blocked on the calling thread while it lives, and the mask as it was afterwards. A
// SIGPIPE that the start raised itself (its write of the go byte to a program that died meanwhile) is
// taken back before the mask is restored, so that it does not end a caller that has it at default.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        sigset_t all;
        ::sigfillset(&all);
        (void)::pthread_sigmask(SIG_BLOCK, &all, &previous_); // fails only for an invalid `how`
        sigset_t pending;
        pipeWasPending_ = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
    ~AllSignalsBlocked() {
        if (raisedPipe_ && !pipeWasPending_) {
            sigset_t pipe;
            ::sigemptyset(&pipe);
            ::sigaddset(&pipe, SIGPIPE);
            const timespec now{};
            (void)posix::retryOnInterrupt([&] { return ::sigtimedwait(&pipe, nullptr, &now); });
        }
        (void)::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    void raisedPipe() { raisedPipe_ = true; }

  private:
    sigset_t previous_{};
    bool pipeWasPending_ = false;
    bool raisedPipe_ = false;
};

} // namespace

namespace linux_detail {

DetachedProgram startDetachedProgram(const std::filesystem::path& executable,
                                     const std::vector<std::string>& arguments,
                                     const std::function<void(pid_t)>& whileHeld) {
    AllSignalsBlocked signalsBlocked;
    // Everything the children use is built here, before the fork.
    std::vector<std::string> argumentStrings{executable.string()};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : argumentStrings) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    FileDescriptor devNull =
        aboveStandardStreams(FileDescriptor(::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY)));
    Pipe status = devNull ? makePipe() : Pipe{};
    Pipe go = status ? makePipe() : Pipe{};
    if (!go) {
        return {-1, lastError(errno)};
    }
    ChildPlan plan{executable.c_str(),    argv.data(),      devNull.get(),
                   status.writeEnd.get(), go.readEnd.get(), go.writeEnd.get()};

    pid_t intermediate = ::fork();
    if (intermediate < 0) {
        return {-1, lastError(errno)};
    }
    if (intermediate == 0) {
        runIntermediate(plan);
    }
    // Only the children write to the status pipe and read the go pipe now.
    status.writeEnd.reset();
    go.readEnd.reset();

    // The intermediate exits right after its fork and its report, so this wait is short. However it
    // returns, the intermediate has ended (ECHILD: the caller ignores SIGCHLD and the kernel reaped it
    // at its end, or another thread of the caller reaped it), and its report, if it made one, is in
    // the pipe already.
    (void)posix::retryOnInterrupt([&] { return ::waitpid(intermediate, nullptr, 0); });

    // Taken only if it is there: an intermediate killed before its report (the out-of-memory killer,
    // say) leaves the waiting program holding the status pipe open, so a blocking read would never end.
    Report report = 0;
    if (!reportArrived(status.readEnd.get()) || !readReport(status.readEnd.get(), report) || report == 0) {
        return {-1, std::make_error_code(std::errc::io_error)}; // the intermediate died early
    }
    if (report < 0) {
        return {-1, lastError(-report)}; // its fork failed
    }
    const pid_t program = report;
    // The program waits on the go pipe, so it is alive and whatever `whileHeld` takes of it is its own.
    if (whileHeld) {
        whileHeld(program);
    }
    // The go byte lets the program go on to exec.
    const char goByte = 1;
    if (const posix::Transfer sent = posix::writeAll(go.writeEnd.get(), &goByte, 1); sent.count != 1) {
        // EPIPE: the program died meanwhile (its SIGPIPE is taken back as the signals are restored).
        if (sent.error == EPIPE) {
            signalsBlocked.raisedPipe();
        }
        return {-1, lastError(sent.error)};
    }
    go.writeEnd.reset();

    if (readReport(status.readEnd.get(), report)) {
        // The program has _exit'ed (a zombie of its new parent, not of ours).
        return {-1, lastError(report < 0 ? -report : EIO)};
    }
    return {program, {}};
}

} // namespace linux_detail

} // namespace platform
