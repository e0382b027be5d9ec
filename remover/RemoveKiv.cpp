#include "remover/RemoveKiv.hpp"

#include "contract/MainApplication.hpp"
#include "platform/Alert.hpp"
#include "platform/Application.hpp"
#include "platform/Bundle.hpp"
#include "platform/Task.hpp"

#include <memory>
#include <string>

namespace {
// The one task object: created first thing at start and alive until the program ends.
std::unique_ptr<platform::Task> process;
} // namespace

int removeKivMain() {
    process = std::make_unique<platform::Task>();

    // Resolved afresh from wherever the bundle lies now, in one append of the whole relative path.
    // Nothing checks the file first: a missing or broken copy shows up as a failed run().
    const std::filesystem::path executableURL =
        platform::Bundle::main().bundleURL() / contract::embeddedExecutableRelativePath;
    process->setExecutableURL(executableURL);
    process->setArguments({std::string(contract::uninstallArgument)});

    if (process->run()) {
        // No time-out: the removal and its questions to the user take as long as they take. How the
        // child ended is not looked at.
        process->waitUntilExit();
        return 0;
    }

    // The child could not be started, whatever the reason.
    platform::Application& application = platform::Application::shared();
    (void)application.setActivationPolicy(platform::ActivationPolicy::accessory);
    application.activate(true);
    platform::Alert alert;
    alert.messageText = std::string(contract::removalFailedMessageText);
    alert.informativeText = contract::removalFailedInformativeText();
    alert.runModal();
    return 0;
}
