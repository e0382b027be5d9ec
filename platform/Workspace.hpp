#pragma once
// Opening applications the way a desktop launch service does.
//
// Thread: openApplication may be called from any thread and never blocks on the launched program.
// The completion is called exactly once, on a thread other than the caller's main thread, with one
// exception: when the implementation has no thread to run it on and cannot start one (the process is
// at its thread limit), it is called on the caller's thread before openApplication returns, with
// std::errc::resource_unavailable_try_again and no application. A completion must therefore not take
// a lock that the caller of openApplication holds.

#include "platform/RunningApplication.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

struct OpenConfiguration {
    // Whether the started application is brought to the front. Recorded; no effect on Linux.
    bool activates = true;
    // The arguments after the program name.
    std::vector<std::string> arguments;
};

class Workspace {
  public:
    static Workspace& shared();

    // The running application on success (no error), or an error and no application.
    using OpenCompletion = std::function<void(std::optional<RunningApplication>, std::error_code)>;

    // Starts the bundle at `applicationURL` asynchronously: reads its executable from its Info.plist
    // and starts it detached (new session, standard streams on /dev/null, working directory "/", the
    // caller's environment, the configured arguments, never a child of the caller). When an instance
    // from that bundle location already runs, none is started and the completion receives it. When
    // no Info.plist can be read at all (the platform's property-list parser can't be loaded: see
    // InfoPlistProblem::parserUnavailable), the completion receives ELIBACC.
    void openApplication(const std::filesystem::path& applicationURL, const OpenConfiguration& configuration,
                         OpenCompletion completion);

    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

  private:
    Workspace() = default;
};

} // namespace platform
