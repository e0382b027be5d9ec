// A main application's use of the installed runtime writer library, from outside the Kiv tree.
//
//   consumer on GUARDIAN   switches supervision on, writes a heartbeat and registers GUARDIAN to start at
//                          login; prints its process identifier (the heartbeat's "pid")
//   consumer off           switches supervision off, removes the heartbeat and the login entry
//
// Installed as Kiv.app/Contents/MacOS/Kiv, it is the main application the README describes:
//
//   Kiv                    switches supervision on, registers the guardian of its own bundle to start
//                          at login and starts it, then writes a heartbeat every 2 s until SIGTERM
//   Kiv --background       writes a heartbeat every 2 s until SIGTERM (the guardian starts it this way)
//
// Exit status 0 when every call succeeded (for the two above: once SIGTERM came), 1 (with the failed
// call on standard error) otherwise, 64 for any other command line.

#include <kiv/OwnGuardian.hpp>
#include <kiv/RuntimeWriter.hpp>

#include <csignal>
#include <ctime>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

extern "C" void onTerminate(int) {
    stopRequested = 1;
}

int beatUntilTerminated(const kiv::runtime::RuntimeWriter& writer) {
    struct sigaction action {};
    action.sa_handler = onTerminate;
    if (sigaction(SIGTERM, &action, nullptr) != 0) {
        std::cerr << "consumer: sigaction failed\n";
        return 1;
    }
    while (stopRequested == 0) {
        (void)writer.writeHeartbeat(); // a failed beat is tried again at the next one
        timespec interval{2, 0};
        (void)nanosleep(&interval, nullptr); // SIGTERM cuts it short
    }
    return 0;
}

bool succeeded(const char* call, std::error_code error) {
    if (error) {
        std::cerr << "consumer: " << call << ": " << error.message() << '\n';
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const kiv::runtime::RuntimeWriter writer;
    if (argc == 3 && std::string_view(argv[1]) == "on") {
        const bool done =
            succeeded("enableSupervision", writer.enableSupervision()) &&
            succeeded("writeHeartbeat", writer.writeHeartbeat()) &&
            succeeded("registerGuardianAtLogin", kiv::runtime::registerGuardianAtLogin(argv[2]));
        std::cout << ::getpid() << '\n';
        return done ? 0 : 1;
    }
    if (argc == 2 && std::string_view(argv[1]) == "off") {
        const bool done = succeeded("disableSupervision", writer.disableSupervision()) &&
                          succeeded("removeHeartbeat", writer.removeHeartbeat()) &&
                          succeeded("unregisterGuardianAtLogin", kiv::runtime::unregisterGuardianAtLogin());
        return done ? 0 : 1;
    }
    if (argc == 1) {
        const std::optional<std::filesystem::path> bundle = kiv::runtime::ownBundle();
        if (!bundle) {
            std::cerr << "consumer: ownBundle: this executable lies in no bundle\n";
            return 1;
        }
        const bool done =
            succeeded("enableSupervision", writer.enableSupervision()) &&
            succeeded("registerGuardianAtLogin",
                      kiv::runtime::registerGuardianAtLogin(kiv::runtime::guardianExecutable(*bundle))) &&
            succeeded("startGuardian", kiv::runtime::startGuardian(*bundle));
        return done ? beatUntilTerminated(writer) : 1;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--background") {
        return beatUntilTerminated(writer);
    }
    std::cerr << "usage: consumer on GUARDIAN | consumer off | consumer [--background]\n";
    return 64;
}
