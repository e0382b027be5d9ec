#pragma once
// Scratch bundles and real processes for the platform tests. Everything here cleans up after itself
// in its destructor, so a failing assertion never leaves a directory, a process or a zombie behind.

#include "tests/support/Processes.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platformtest {

// The helper program (tests/platform-helper): waits until killed, or prints its bundle.
std::filesystem::path helperProgram();

// An identifier no other test process can be using: it carries this process's identifier.
std::string uniqueIdentifier(const std::string& tag);

// Waiting and reading /proc/<pid> (tests/support/Processes.hpp).
using testsupport::commandLineOf;
using testsupport::ExitedWith;
using testsupport::openDescriptorCount;
using testsupport::processState;
using testsupport::statusField;
using testsupport::threadCount;
using testsupport::waitUntil;

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it.
class TemporaryDirectory : public testsupport::ScratchDirectory {
  public:
    TemporaryDirectory() : ScratchDirectory("kiv-platform") {}
};

enum class PlistFormat { xml, binary };

// Writes Contents/Info.plist of `bundle` with the keys that are given (an empty string leaves the key
// out).
void writeInfoPlist(const std::filesystem::path& bundle, const std::string& identifier,
                    const std::string& executable, PlistFormat format);

// `directory`/<name>.app holding Info.plist and Contents/MacOS/<executable>, a copy of the helper.
struct ScratchBundle {
    std::filesystem::path location;
    std::filesystem::path executable;
    std::string identifier;
};
ScratchBundle makeBundle(const std::filesystem::path& directory, const std::string& name,
                         const std::string& identifier, PlistFormat format = PlistFormat::xml,
                         const std::string& executableName = "helper");

// A child of the test process, started with posix_spawn (which returns once the exec has happened),
// standard input from /dev/null and standard output into `standardOutput` when one is given. The
// destructor kills and reaps it unless reap() already did.
class ChildProcess {
  public:
    explicit ChildProcess(const std::filesystem::path& executable, std::vector<std::string> arguments = {},
                          const std::filesystem::path& standardOutput = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // waitpid's status, or nothing when the child was already reaped.
    std::optional<int> reap();

  private:
    pid_t pid_ = -1;
};

// A process this test did not start as its child (one that the workspace launched): held through a
// pidfd; the destructor sends SIGKILL through it and waits (bounded) until the process has ended.
class ForeignProcess {
  public:
    explicit ForeignProcess(pid_t pid);
    ~ForeignProcess();
    ForeignProcess(const ForeignProcess&) = delete;
    ForeignProcess& operator=(const ForeignProcess&) = delete;
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
    int pidfd_;
};

} // namespace platformtest
