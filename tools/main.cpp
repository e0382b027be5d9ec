// kiv-doctor: what the guardian of a Kiv.app would see and decide right now, and why.
//
//   kiv-doctor [--app PATH] [--json] [--watch]
//
// Kiv.app is the one installed beside the tool (P/Kiv.app for P/bin/kiv-doctor) unless --app names
// another. The report is several lines for a person, or with --json one JSON object. --watch repeats it
// as one line (or one JSON object) every 3 s until SIGINT or SIGTERM. Exit status: 0 when the decision
// is wait for a running instance, 1 otherwise (for --watch: as of the last report), 2 for a usage error.
// Output that could not be written in full (a full disk, a closed pipe), --help's too, makes it 1.
//
// The tool only reads: it never launches, kills, creates or changes anything.

#include "guardian/SupervisionTimings.hpp"
#include "platform/Bundle.hpp"
#include "tools/Reports.hpp"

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
            return write(std::string(usage) + "\n") ? 0 : 1;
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
