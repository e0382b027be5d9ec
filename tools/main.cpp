// kiv-doctor: what the guardian of a Kiv.app would see and decide right now, and why.
//
//   kiv-doctor [--app PATH] [--json] [--watch]
//
// helpText() below says what it prints and how it exits; --help prints it. Output that could not be
// written in full (a full disk, a closed pipe), --help's too, makes the exit status 4 (can't tell).
//
// The tool only reads: it never launches, kills, creates or changes anything.

#include "guardian/SupervisionTimings.hpp"
#include "platform/Bundle.hpp"
#include "tools/EscapedText.hpp"
#include "tools/ProcessStart.hpp"
#include "tools/Reports.hpp"
#include "tools/Texts.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <signal.h>
#include <time.h>

namespace {

namespace fs = std::filesystem;

constexpr const char* usage = "usage: kiv-doctor [--app PATH] [--json] [--watch]";
constexpr int usageError = static_cast<int>(doctor::DoctorStatus::usageError);
constexpr int cannotTell = static_cast<int>(doctor::DoctorStatus::unknown);
// As often as the guardian ticks.
constexpr double watchInterval = supervision::tickInterval;

std::string helpText() {
    const std::string interval = doctor::shortSeconds(watchInterval);
    const std::string limit = doctor::seconds(supervision::heartbeatLimit);
    return std::string(usage) +
           "\n"
           "\n"
           "What the guardian of a Kiv.app would see and decide right now for the current user, and why.\n"
           "It only reads: it never launches, kills, creates or changes anything.\n"
           "\n"
           "Options:\n"
           "  --app PATH  the Kiv.app to examine (default: the Kiv.app beside this tool's directory,\n"
           "              P/Kiv.app for P/bin/kiv-doctor)\n"
           "  --json      one JSON object on one line instead of the text report\n"
           "  --watch     report again every " +
           interval +
           " (one line, or one JSON object, each time)\n"
           "              until SIGINT or SIGTERM\n"
           "  --version   the program's name and version\n"
           "  -h, --help  this text\n"
           "\n"
           "Output: the Kiv.app and its runtime directory; the recovery flag; the guardians running from\n"
           "this Kiv.app (a stopped one marked); every running Kiv with how the guardian counts it (the\n"
           "instance, another location, stopped; with two from this Kiv.app, both, since the guardian\n"
           "supervises the one it saw first); the heartbeat's age or why it counts as none; the login\n"
           "entry; when the instance started and whether with --background (as the guardian opens it:\n"
           "a relaunch, or at login); and the decision, taking the grace period as over and no wake. The\n"
           "decision says \"not supervised\" when the flag is on and no guardian runs from this Kiv.app.\n"
           "A stopped instance, or one whose heartbeat is late (older than " +
           doctor::seconds(doctor::lateHeartbeatAge) +
           ", three of its longest\n"
           "beats), is said to be so, with when the guardian replaces it (once its record is " +
           limit +
           " old).\n"
           "With --json the same findings are keys of one object; \"decision\" is the guardian's,\n"
           "\"supervised\" is true when the flag is on and a guardian runs (not stopped), and \"status\"\n"
           "is the exit status (\"healthy\": it is 0).\n"
           "Locations and bytes are printed escaped (\\n, \\\\, \\xHH), so each finding stays on its line.\n"
           "\n"
           "Exit status, as systemctl status gives it (with --watch, as of the last report):\n"
           "  0  healthy: the flag is on, a guardian runs from this Kiv.app and is not stopped, exactly\n"
           "     one Kiv runs from there and is not stopped, and the guardian would wait on a heartbeat\n"
           "     it could read (a late one too: the text and \"heartbeatLate\" say so)\n"
           "  1  running but not healthy: the guardian would kill the instance, Kiv or its guardian is\n"
           "     stopped, or two Kivs run from this Kiv.app\n"
           "  2  a usage error\n"
           "  3  not supervised or not running: the flag is off, no guardian runs from this Kiv.app, or\n"
           "     no Kiv does (whether or not a launch is due)\n"
           "  4  can't tell: the flag or the heartbeat could not be read this time, the record is another\n"
           "     copy of Kiv's, the Kiv.app's Info.plist is missing or refused, or the report could not\n"
           "     be written\n";
}

struct Options {
    fs::path appURL;
    bool json = false;
    bool watch = false;
};

// The Kiv.app beside the tool: the tool's own bundle is its directory (P/bin), and Kiv.app lies next
// to that directory.
fs::path defaultAppURL() {
    return platform::deletingLastPathComponent(platform::Bundle::main().bundleURL()) / "Kiv.app";
}

// An absolute location with links resolved, as the guardian's own location is (it comes from its
// resolved executable); the part that does not exist is kept as given.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(path, error);
    if (error) {
        result = fs::absolute(path, error);
    }
    return error ? path : result;
}

// Writes `text` to standard output and flushes it, so that a failure shows here rather than being lost
// at exit; false when any of it was not written.
bool write(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

// One report now; false when it could not be written.
bool report(const Options& options, bool asLine, int& status) {
    const doctor::Findings findings = doctor::examine(options.appURL, doctor::readProcessStart);
    status = doctor::exitStatus(findings);
    if (options.json) {
        return write(doctor::jsonReport(findings) + "\n");
    }
    return write(asLine ? doctor::watchLine(findings) + "\n" : doctor::textReport(findings));
}

double monotonicSeconds() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return 0.0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Reports every watchInterval until SIGINT or SIGTERM. The two signals are blocked and taken with
// sigtimedwait, which is also the pause between reports: no handler runs, and a signal that comes while a
// report is being made ends the wait that follows at once.
int watch(const Options& options) {
    sigset_t stopSignals;
    if (sigemptyset(&stopSignals) != 0 || sigaddset(&stopSignals, SIGINT) != 0 ||
        sigaddset(&stopSignals, SIGTERM) != 0 || sigprocmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        return cannotTell;
    }
    int status = cannotTell;
    double nextReport = monotonicSeconds();
    for (;;) {
        if (!report(options, true, status)) {
            return cannotTell;
        }
        nextReport += watchInterval;
        for (;;) {
            const double wait = nextReport - monotonicSeconds();
            if (wait <= 0.0) {
                // A stall or a suspend: report again from now rather than catching up.
                nextReport = monotonicSeconds();
                break;
            }
            timespec timeout{};
            timeout.tv_sec = static_cast<time_t>(wait);
            timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
            const int signal = sigtimedwait(&stopSignals, nullptr, &timeout);
            if (signal == SIGINT || signal == SIGTERM) {
                return status;
            }
            if (signal < 0 && errno == EAGAIN) {
                break; // the interval is over
            }
            if (signal < 0 && errno != EINTR) {
                return cannotTell;
            }
        }
    }
}

// A usage error: what was wrong, then the usage line.
int usageFailure(const std::string& problem) {
    std::fprintf(stderr, "kiv-doctor: %s\n%s\n", problem.c_str(), usage);
    return usageError;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    bool appGiven = false;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--json") {
            options.json = true;
        } else if (argument == "--watch") {
            options.watch = true;
        } else if (argument == "--app") {
            if (index + 1 >= argc || argv[index + 1][0] == '\0') {
                return usageFailure("option '--app' needs a path");
            }
            options.appURL = argv[++index];
            appGiven = true;
        } else if (argument.substr(0, 6) == "--app=") {
            if (argument.size() == 6) {
                return usageFailure("option '--app' needs a path");
            }
            options.appURL = std::string(argument.substr(6));
            appGiven = true;
        } else if (argument == "--help" || argument == "-h") {
            return write(helpText()) ? 0 : cannotTell;
        } else if (argument == "--version") {
            return write("kiv-doctor " KIV_VERSION "\n") ? 0 : cannotTell;
        } else if (!argument.empty() && argument[0] == '-') {
            return usageFailure("unknown option '" + doctor::escapedText(std::string(argument)) + "'");
        } else {
            return usageFailure("unexpected argument '" + doctor::escapedText(std::string(argument)) + "'");
        }
    }
    options.appURL = resolved(appGiven ? options.appURL : defaultAppURL());

    if (options.watch) {
        return watch(options);
    }
    int status = cannotTell;
    return report(options, false, status) ? status : cannotTell;
}
