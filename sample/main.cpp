// The sample Kiv: a small stand-in for the main application, used by the demonstration and the
// end-to-end tests. It honours the guardian's contract through the runtime writer library alone, as
// any main application can.
//
//   Kiv               switches supervision on, registers the guardian of its own bundle to start at
//                     login, starts that guardian (detached; one that finds another one of this bundle
//                     running ends at once), then writes a heartbeat about every 2 s
//   Kiv --background  writes a heartbeat about every 2 s (the guardian starts it this way)
//   Kiv --uninstall   switches supervision off, removes the heartbeat and the login entry, and exits
//
// One Kiv per bundle and user: a plain or background start claims the one instance of its bundle
// first. While another Kiv from that bundle runs, a plain start asks it to come forward and exits 0
// (1, with a line on standard error, when the request reached no one), and a background start exits 0
// at once; neither writes anything. The running Kiv takes a request as a plain open: it has no window
// to bring forward, so it does what a plain start does, supervision on, the login entry and its
// guardian started (one that runs already keeps running), so that reopening Kiv brings back a guardian
// that was killed. --uninstall takes no claim, so it works
// while Kiv runs. A running Kiv that finds its claim taken by another since (the runtime directory was
// replaced under it, say) is the second one and ends with status 0.
//
// Signals: SIGUSR1 makes it hang (it stays alive and writes no more heartbeats, as a stuck main thread
// would); SIGTERM and SIGINT end it with status 0. Exit status 64 for any other command line (with a
// one-line usage on standard error), 1 when --uninstall could not remove a file or the wait for signals
// failed. People run it by hand, so what goes wrong on a plain start (supervision, the login entry, the
// guardian's start) is said on standard error, one line each; it goes on beating all the same.

#include "contract/MainApplication.hpp"
#include "platform/Posix.hpp"
#include "platform/ProcessInfo.hpp"
#include "runtime/OwnGuardian.hpp"
#include "runtime/RuntimeWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// The beat's interval is drawn afresh each time from 1.5 to 2.5 s. Two copies of Kiv (at two
// locations) write the user's one heartbeat file, and each guardian samples it at its ticks: beats at a
// fixed interval that fall together would stay together, so that one guardian would only ever find the
// other copy's record at its ticks and take its own healthy Kiv for a hung one. Beats that drift apart
// let each guardian meet its own Kiv's record.
constexpr double heartbeatIntervalLow = 1.5;
constexpr double heartbeatIntervalHigh = 2.5;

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

// Supervision on, the login entry, the guardian: each step that fails is said in one line.
void startSupervision(const kiv::runtime::RuntimeWriter& writer) {
    // Without the flag the guardian would quit at its first tick, so it is neither registered nor
    // started unless the flag is in place.
    if (const std::error_code error = writer.enableSupervision()) {
        sayOnStandardError("Kiv: can't switch supervision on (" + writer.directory().string() +
                           "): " + error.message());
        return;
    }
    const std::optional<std::filesystem::path> bundle = kiv::runtime::ownBundle();
    if (!bundle) {
        sayOnStandardError("Kiv: can't register or start the guardian: this Kiv lies in no "
                           "Kiv.app/Contents/MacOS folder");
        return;
    }
    const std::filesystem::path guardianExecutable = kiv::runtime::guardianExecutable(*bundle);
    if (const std::error_code error = kiv::runtime::registerGuardianAtLogin(guardianExecutable)) {
        sayOnStandardError(
            "Kiv: can't register the guardian to start at login (" +
            (kiv::runtime::autostartDirectory() / kiv::runtime::guardianAutostartEntryName).string() +
            "): " + error.message());
    }
    // A guardian of this bundle that runs already keeps running; the one started here then ends.
    if (const std::error_code error = kiv::runtime::startGuardian(*bundle)) {
        sayOnStandardError("Kiv: can't start the guardian (" + guardianExecutable.string() +
                           "): " + error.message());
    }
}

// Writes a heartbeat about every 2 s on the uptime clock until SIGTERM or SIGINT; after SIGUSR1 it goes on
// waiting but writes nothing. A failed write is tried again at the next beat. Activation requests are
// read as they come, and each batch is taken as a plain open. Ends with 0 once another Kiv of the
// bundle holds the claim.
int beatUntilStopped(const kiv::runtime::RuntimeWriter& writer, const sigset_t& waitMask) {
    // Seeded per process (its identifier and the clock's nanoseconds), so that two copies started at
    // the same instant draw apart.
    std::minstd_rand random(static_cast<std::minstd_rand::result_type>(getpid()) ^
                            static_cast<std::minstd_rand::result_type>(
                                std::fmod(platform::ProcessInfo::systemUptime(), 1.0) * 1e9));
    std::uniform_real_distribution<double> heartbeatInterval(heartbeatIntervalLow, heartbeatIntervalHigh);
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
            const double interval = heartbeatInterval(random);
            nextBeat += interval;
            // After a stall (or a suspend) beat again from now rather than catching up.
            if (nextBeat <= now) {
                nextBeat = now + interval;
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
        if (ready > 0 && kiv::runtime::takeActivationRequests() > 0) {
            startSupervision(writer);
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

    // Outside any bundle there is no instance of one to claim (and no guardian to start, which a plain
    // start says).
    const std::optional<std::filesystem::path> bundle = kiv::runtime::ownBundle();
    if (bundle && kiv::runtime::claimSoleInstance(*bundle) == kiv::runtime::InstanceClaim::anotherRuns) {
        if (mode == Mode::plain && !kiv::runtime::requestActivation(*bundle)) {
            sayOnStandardError("Kiv: another Kiv runs from " + bundle->string() +
                               ", but the request to come forward reached no one");
            return 1;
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
