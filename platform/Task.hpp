#pragma once
// A child process started directly from an executable (no shell).
//
// Thread: the thread that owns the Task. waitUntilExit() blocks until the child ends.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Task {
  public:
    Task() = default;
    // Reaps a started child that was never waited for, so none is left as a zombie: blocks until it ends.
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    void setExecutableURL(std::filesystem::path url) { executableURL_ = std::move(url); }
    // The arguments after the program name; argv[0] is the executable's path.
    void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

    // Starts the child with the caller's environment, working directory and standard streams, every
    // signal at its default disposition and none blocked.
    // False when the child could not be started (missing file, no execute permission, refused).
    bool run();

    // Returns once the child has ended (retries on EINTR). Does nothing when run() did not start one.
    void waitUntilExit();

    // The child's process identifier once started, or 0.
    int processIdentifier() const { return processIdentifier_; }
    // After waitUntilExit(): the exit status, or the signal number when the child was killed.
    std::optional<int> terminationStatus() const { return terminationStatus_; }

  private:
    std::filesystem::path executableURL_;
    std::vector<std::string> arguments_;
    int processIdentifier_ = 0;
    std::optional<int> terminationStatus_;
};

} // namespace platform
