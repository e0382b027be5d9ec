// The sample Kiv: a small stand-in for the main application, used by the demonstration and the
// end-to-end tests. It honours the guardian's contract through the runtime writer library.
//
//   Kiv               switches supervision on, registers the guardian of its own bundle to start at
//                     login, starts that guardian unless one from there already runs, then writes a
//                     heartbeat every 2 s
//   Kiv --background  writes a heartbeat every 2 s (the guardian starts it this way)
//   Kiv --uninstall   switches supervision off, removes the heartbeat and the login entry, and exits
//
// One Kiv per bundle and user: a plain or background start claims the one instance of its bundle
// first. While another Kiv from that bundle runs, a plain start asks it to come forward (the sample
// has no window, so the running one reads the request and does nothing else) and exits 0, and a
// background start exits 0 at once; neither writes anything. --uninstall takes no claim, so it works
// while Kiv runs. A running Kiv that finds its claim taken by another since (the runtime directory was
// replaced under it, say) is the second one and ends with status 0.
//
// Signals: SIGUSR1 makes it hang (it stays alive and writes no more heartbeats, as a stuck main thread
// would); SIGTERM and SIGINT end it with status 0. Exit status 64 for any other command line (with a
// one-line usage on standard error), 1 when --uninstall could not remove a file or the wait for signals
// failed. People run it by hand, so what goes wrong on a plain start (supervision, the login entry, the
// guardian's start) is said on standard error, one line each; it goes on beating all the same.

#include "contract/MainApplication.hpp"
#include "platform/Bundle.hpp"
#include "platform/Posix.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/RunningApplication.hpp"
#include "platform/Workspace.hpp"
#include "runtime/RuntimeWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

constexpr double heartbeatInterval = 2.0;
// How long a plain start waits for the guardian's launch to be confirmed before it goes on beating.
constexpr auto guardianLaunchWait = std::chrono::seconds(10);

constexpr std::string_view usage = "usage: Kiv [--background | --uninstall]";

volatile std::sig_atomic_t hangRequested = 0;
volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onSignal(int signal) {
    if (signal == SIGUSR1) {
        hangRequested = 1;
    } else {
        stopRequested = 1;
    }
}

// Installs the handlers and blocks the three signals everywhere except inside the wait of the beat loop
// (ppoll swaps the mask atomically), so a signal can't slip in between testing the flags and sleeping.
// Threads started later (the workspace's) inherit the blocked mask, so the signals reach this thread.
// Returns the mask to wait with, or nothing on failure.
bool installSignalHandlers(sigset_t& waitMask) {
    sigset_t handled;
    if (sigemptyset(&handled) != 0 || sigaddset(&handled, SIGUSR1) != 0 ||
        sigaddset(&handled, SIGTERM) != 0 || sigaddset(&handled, SIGINT) != 0) {
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_mask = handled;
    action.sa_flags = 0;
    for (int signal : {SIGUSR1, SIGTERM, SIGINT}) {
        if (sigaction(signal, &action, nullptr) != 0) {
            return false;
        }
    }
    if (pthread_sigmask(SIG_BLOCK, &handled, &waitMask) != 0) {
        return false;
    }
    return sigdelset(&waitMask, SIGUSR1) == 0 && sigdelset(&waitMask, SIGTERM) == 0 &&
           sigdelset(&waitMask, SIGINT) == 0;
}

// `line` and a line end on standard error. A closed or broken standard error leaves nobody to tell, so a
// failed write ends the attempt quietly.
void sayOnStandardError(std::string line) {
    line += '\n';
    (void)platform::posix::writeAll(STDERR_FILENO, line.data(), line.size());
}

bool guardianRunsFrom(const std::filesystem::path& guardianURL) {
    const std::filesystem::path wanted = platform::standardizedFileURL(guardianURL);
    for (const auto& application :
         platform::RunningApplication::runningApplications(contract::guardianBundleIdentifier)) {
        if (application.bundleURL() && platform::standardizedFileURL(*application.bundleURL()) == wanted) {
            return true;
        }
    }
    return false;
}

// Starts the guardian carried in this bundle, detached, unless one from that location already runs.
// Waits a bounded time for the launch to be confirmed, so that once the first heartbeat is written the
// guardian is either running or known to have failed. A failed launch is not retried: the next plain
// start tries again. Returns the launch's error, or none when it started, already ran or has not
// answered within the wait.
std::error_code startGuardian(const std::filesystem::path& guardianURL) {
    if (guardianRunsFrom(guardianURL)) {
        return {};
    }
    platform::OpenConfiguration configuration;
    configuration.activates = false;
    // The promise is shared with the completion, which may run after this function has given up.
    auto launched = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> confirmation = launched->get_future();
    platform::Workspace::shared().openApplication(
        guardianURL, configuration,
        [launched](std::optional<platform::RunningApplication>, std::error_code error) {
            launched->set_value(error);
        });
    if (confirmation.wait_for(guardianLaunchWait) != std::future_status::ready) {
        return {};
    }
    return confirmation.get();
}

// Supervision on, the login entry, the guardian: each step that fails is said in one line.
void startSupervision(const kiv::runtime::RuntimeWriter& writer) {
    // Without the flag the guardian would quit at its first tick, so it is neither registered nor
    // started unless the flag is in place.
    if (const std::error_code error = writer.enableSupervision()) {
        sayOnStandardError("Kiv: can't switch supervision on (" + writer.directory().string() +
                           "): " + error.message());
        return;
    }
    const std::filesystem::path guardianURL =
        platform::Bundle::main().bundleURL() / contract::guardianBundleRelativePath;
    const std::filesystem::path guardianExecutable = guardianURL / contract::guardianExecutableRelativePath;
    if (const std::error_code error = kiv::runtime::registerGuardianAtLogin(guardianExecutable)) {
        sayOnStandardError(
            "Kiv: can't register the guardian to start at login (" +
            (kiv::runtime::autostartDirectory() / kiv::runtime::guardianAutostartEntryName).string() +
            "): " + error.message());
    }
    if (const std::error_code error = startGuardian(guardianURL)) {
        sayOnStandardError("Kiv: can't start the guardian (" + guardianURL.string() +
                           "): " + error.message());
    }
}

// Writes a heartbeat every 2 s on the uptime clock until SIGTERM or SIGINT; after SIGUSR1 it goes on
// waiting but writes nothing. A failed write is tried again at the next beat. Activation requests are
// read as they come and ignored. Ends with 0 once another Kiv of the bundle holds the claim.
int beatUntilStopped(const kiv::runtime::RuntimeWriter& writer, const sigset_t& waitMask) {
    double nextBeat = platform::ProcessInfo::systemUptime();
    while (stopRequested == 0) {
        double now = platform::ProcessInfo::systemUptime();
        if (now >= nextBeat) {
            if (!kiv::runtime::soleInstanceStillClaimed()) {
                return 0;
            }
            if (hangRequested == 0) {
                (void)writer.writeHeartbeat();
            }
            nextBeat += heartbeatInterval;
            // After a stall (or a suspend) beat again from now rather than catching up.
            if (nextBeat <= now) {
                nextBeat = now + heartbeatInterval;
            }
        }
        const double wait = std::max(0.0, nextBeat - now);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(wait);
        timeout.tv_nsec = static_cast<long>((wait - std::floor(wait)) * 1e9);
        pollfd activation{kiv::runtime::activationRequestDescriptor(), POLLIN, 0};
        const int ready = ppoll(&activation, activation.fd >= 0 ? 1 : 0, &timeout, &waitMask);
        if (ready < 0 && errno != EINTR) {
            return 1;
        }
        if (ready > 0) {
            (void)kiv::runtime::takeActivationRequests();
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    enum class Mode { plain, background, uninstall };
    Mode mode = Mode::plain;
    if (argc == 2 && std::string_view(argv[1]) == contract::backgroundArgument) {
        mode = Mode::background;
    } else if (argc == 2 && std::string_view(argv[1]) == contract::uninstallArgument) {
        mode = Mode::uninstall;
    } else if (argc != 1) {
        sayOnStandardError(std::string(usage));
        return 64;
    }

    const kiv::runtime::RuntimeWriter writer;
    if (mode == Mode::uninstall) {
        const std::error_code flagError = writer.disableSupervision();
        const std::error_code heartbeatError = writer.removeHeartbeat();
        const std::error_code loginError = kiv::runtime::unregisterGuardianAtLogin();
        return flagError || heartbeatError || loginError ? 1 : 0;
    }

    const std::filesystem::path bundle = platform::Bundle::main().bundleURL();
    if (kiv::runtime::claimSoleInstance(bundle) == kiv::runtime::InstanceClaim::anotherRuns) {
        if (mode == Mode::plain) {
            (void)kiv::runtime::requestActivation(bundle);
        }
        return 0;
    }

    sigset_t waitMask;
    if (!installSignalHandlers(waitMask)) {
        return 1;
    }
    if (mode == Mode::plain) {
        startSupervision(writer);
    }
    return beatUntilStopped(writer, waitMask);
}
