#pragma once
// Sleeping processes that make the process table larger for the benchmarks: each is /bin/sleep, so a
// scan sees an ordinary executable outside any bundle, as it sees most processes of a real machine.
//
// All of them are in one process group of their own and die with the benchmark: every child asks for
// SIGKILL when its parent ends (PR_SET_PDEATHSIG) before it execs, so an interrupted or crashed run
// leaves none behind; a normal run kills the group and reaps every child. Main thread only.

#include <cstddef>
#include <vector>

#include <sys/types.h>

namespace bench {

class ExtraProcesses {
  public:
    ExtraProcesses() = default;
    ~ExtraProcesses() { resize(0); }
    ExtraProcesses(const ExtraProcesses&) = delete;
    ExtraProcesses& operator=(const ExtraProcesses&) = delete;

    // Starts or ends children until exactly `count` sleep. Throws std::system_error when a child
    // can't be started (the process limit: see `ulimit -u` and kernel.pid_max).
    void resize(std::size_t count);
    std::size_t size() const { return children_.size(); }

  private:
    std::vector<pid_t> children_;
    pid_t group_ = 0; // the first child's process identifier, while any child lives
};

// Starts `program` with one argument as a child that gets SIGKILL when this process ends, in process
// group `group` (0: a group of its own). Throws std::system_error when fork fails.
pid_t startDying(const char* program, const char* argument, pid_t group = 0);

// Kills the child `pid` and reaps it.
void killAndReap(pid_t pid);

// The number of entries in /proc: every process of the machine, the extra ones included.
std::size_t processCount();

} // namespace bench
