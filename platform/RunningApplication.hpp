#pragma once
// Running applications: look-up by bundle identifier, bundle location, process identifier, forced
// termination.
//
// Thread: any. runningApplications() scans the process table (bounded work, never waits on a
// process). A RunningApplication holds a process handle (a pidfd on Linux) for as long as a copy of it
// lives; the handle is closed with the last copy.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

class RunningApplication {
  public:
    // Every running process whose executable lies at B/Contents/MacOS/<file> where B's Info.plist
    // names `bundleIdentifier`, in ascending process-identifier order. Vanished processes, zombies and
    // processes whose executable can't be read are skipped. Possibly empty; never fails.
    static std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier);

    // The bundle location, when known.
    const std::optional<std::filesystem::path>& bundleURL() const { return bundleURL_; }
    std::int32_t processIdentifier() const { return processIdentifier_; }

    // Kills the process without asking it to quit (SIGKILL through the handle taken when it was
    // listed, so a recycled process identifier is never hit). True when the signal was delivered.
    bool forceTerminate() const;

    // Implementation detail: what an implementation keeps per listed process (the pidfd on Linux).
    struct Handle;
    RunningApplication(std::int32_t processIdentifier, std::optional<std::filesystem::path> bundleURL,
                       std::shared_ptr<Handle> handle)
        : processIdentifier_(processIdentifier), bundleURL_(std::move(bundleURL)),
          handle_(std::move(handle)) {}

  private:
    std::int32_t processIdentifier_ = 0;
    std::optional<std::filesystem::path> bundleURL_;
    std::shared_ptr<Handle> handle_;
};

} // namespace platform
