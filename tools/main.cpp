// kiv-doctor: what the guardian of a Kiv.app would see and decide right now, and why.
//
//   kiv-doctor [--app PATH] [--json] [--watch]
//
// helpText() below says what it prints and how it exits; --help prints it. Output that could not be
// written in full (a full disk, a closed pipe), --help's too, makes the exit status 1.
//
// The tool only reads: it never launches, kills, creates or changes anything.

#include "guardian/SupervisionTimings.hpp"
#include "platform/Bundle.hpp"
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
           "  -h, --help  this text\n"
           "\n"
           "Output: the Kiv.app and its runtime directory; the recovery flag; the guardians running from\n"
           "this Kiv.app (a stopped one marked); every running Kiv with how the guardian counts it (the\n"
           "instance, another location, stopped; with two from this Kiv.app, both, since the guardian\n"
           "supervises the one it saw first); the heartbeat's age or why it counts as none; the login\n"
           "entry; and the decision, taking the grace period as over and no wake. The decision says \"not\n"
           "supervised\" when the flag is on and no guardian runs from this Kiv.app, and a stopped instance\n"
           "is said to be stopped, with when the guardian replaces it (once its record is " +
           limit +
           " old).\n"
           "With --json the same findings are keys of one object; \"decision\" is the guardian's, and\n"
           "\"supervised\" and \"healthy\" say what the exit status does.\n"
           "Locations and bytes are printed escaped (\\n, \\\\, \\xHH), so each finding stays on its line.\n"
           "\n"
           "Exit status:\n"
           "  0  healthy: the flag is on, a guardian runs from this Kiv.app and is not stopped, exactly\n"
           "     one Kiv runs from there and is not stopped, and the guardian would wait with a\n"
           "     heartbeat it could read\n"
           "  1  anything else (with --watch, as of the last report), or output that could not be written\n"
           "  2  a usage error\n";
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
    const doctor::Findings findings = doctor::examine(options.appURL);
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
        return 1;
    }
    int status = 1;
    double nextReport = monotonicSeconds();
    for (;;) {
        if (!report(options, true, status)) {
            return 1;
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
                return 1;
            }
        }
    }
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
        } else if (argument == "--app" && index + 1 < argc && argv[index + 1][0] != '\0') {
            options.appURL = argv[++index];
            appGiven = true;
        } else if (argument.substr(0, 6) == "--app=" && argument.size() > 6) {
            options.appURL = std::string(argument.substr(6));
            appGiven = true;
        } else if (argument == "--help" || argument == "-h") {
            return write(helpText()) ? 0 : 1;
        } else {
            std::fprintf(stderr, "%s\n", usage);
            return 2;
        }
    }
    options.appURL = resolved(appGiven ? options.appURL : defaultAppURL());

    if (options.watch) {
        return watch(options);
    }
    int status = 1;
    return report(options, false, status) ? status : 1;
}
