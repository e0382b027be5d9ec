// kiv-doctor's three report forms.

#include "tools/Reports.hpp"

#include "tools/EscapedText.hpp"
#include "tools/Texts.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

namespace doctor {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

Json pathOrNull(const std::optional<fs::path>& path) {
    return path ? Json(path->string()) : Json(nullptr);
}

} // namespace

std::string textReport(const Findings& findings) {
    std::string text;
    text += "Kiv:          " + escapedText(findings.appURL.string()) + "\n";
    text += "Runtime:      " + escapedText(findings.runtimeDirectory.string()) + "\n";
    text += "Flag:         " + flagText(findings.flag) + "\n";
    text += "Guardians:    " + pidList(findings.guardians, " ") + "\n";
    if (findings.infoPlistProblem) {
        text += "Info.plist:   " + (findings.appURL / "Contents/Info.plist").string() +
                " is refused: " + wordsFor(*findings.infoPlistProblem) +
                "; the guardian neither finds nor opens this Kiv\n";
    }
    if (findings.applications.empty() && findings.unrecognised.empty()) {
        text += "Kiv running:  none\n";
    } else {
        text += "Kiv running:\n";
        for (const ListedApplication& application : findings.applications) {
            text += "  " + std::to_string(application.processIdentifier) + "  " +
                    (application.bundleURL ? escapedText(application.bundleURL->string())
                                           : std::string("(no location)")) +
                    "  " + matchText(application) + "\n";
        }
        for (std::int32_t pid : findings.unrecognised) {
            text += "  " + std::to_string(pid) + "  " + findings.appURL.string() +
                    "  not seen by the guardian: its Info.plist is refused (" +
                    wordsFor(*findings.infoPlistProblem) + ")\n";
        }
    }
    text += "Heartbeat:    " + heartbeatText(findings.heartbeat) + "\n";
    text += "Login entry:  " + loginEntryText(findings.loginEntry) + "\n";
    text +=
        std::string("Decision:     ") + decisionText(findings) + " (grace period taken as over, no wake)\n";
    return text;
}

std::string jsonReport(const Findings& findings) {
    Json report;
    report["app"] = findings.appURL.string();
    report["runtimeDirectory"] = findings.runtimeDirectory.string();
    report["flag"] = findings.flag.state == RecoveryFlag::on;
    report["flagState"] = nameOf(findings.flag.state);
    const std::optional<std::string> flagProblem = flagProblemName(findings.flag);
    report["flagProblem"] = flagProblem ? Json(*flagProblem) : Json(nullptr);
    report["flagErrno"] = findings.flag.readError ? Json(findings.flag.readError->error) : Json(nullptr);
    report["flagBytes"] =
        findings.flag.readError ? Json(nullptr) : Json(escapedBytes(findings.flag.firstBytes));
    report["guardians"] = findings.guardians;
    Json applications = Json::array();
    for (const ListedApplication& application : findings.applications) {
        applications.push_back({{"pid", application.processIdentifier},
                                {"location", pathOrNull(application.bundleURL)},
                                {"counts", matchName(application)}});
    }
    for (std::int32_t pid : findings.unrecognised) {
        applications.push_back(
            {{"pid", pid}, {"location", findings.appURL.string()}, {"counts", "infoPlistRefused"}});
    }
    report["applications"] = std::move(applications);
    report["infoPlistProblem"] =
        findings.infoPlistProblem ? Json(nameOf(*findings.infoPlistProblem)) : Json(nullptr);
    report["instance"] = findings.instance ? Json(*findings.instance) : Json(nullptr);
    const HeartbeatReading& heartbeat = findings.heartbeat;
    const std::optional<double> age = heartbeat.heartbeatAge();
    report["heartbeatAge"] = age ? Json(*age) : Json(nullptr);
    report["heartbeatField"] = age ? Json(nameOf(*heartbeat.stamp)) : Json(nullptr);
    report["heartbeatProblem"] = heartbeat.problem ? Json(nameOf(*heartbeat.problem)) : Json(nullptr);
    report["heartbeatPid"] =
        heartbeat.recordProcessIdentifier ? Json(*heartbeat.recordProcessIdentifier) : Json(nullptr);
    const LoginEntry& entry = findings.loginEntry;
    report["loginEntry"] = {
        {"path", entry.file.string()},
        {"exists", !(entry.readError && entry.readError->problem == platform::FileReadProblem::missing)},
        {"exec", entry.exec ? Json(*entry.exec) : Json(nullptr)},
        {"hidden", entry.hidden},
        {"pointsToThisKiv", entry.pointsToThisGuardian}};
    report["decision"] = nameOf(findings.decision);
    // Locations and bytes from the file system need not be UTF-8: replace what is not, rather than fail.
    return report.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string watchLine(const Findings& findings) {
    char clock[16] = "--:--:--";
    const auto wallClock = static_cast<std::time_t>(std::floor(findings.now.timeIntervalSince1970));
    std::tm local{};
    if (localtime_r(&wallClock, &local) != nullptr) {
        static_cast<void>(std::strftime(clock, sizeof clock, "%H:%M:%S", &local));
    }
    std::string line = clock;
    line += " flag=" + nameOf(findings.flag.state);
    if (const std::optional<std::string> problem = flagProblemName(findings.flag)) {
        line += "(" + *problem + ")";
    }
    line += " instance=" + (findings.instance ? std::to_string(*findings.instance) : std::string("none"));
    if (findings.infoPlistProblem) {
        line += " infoPlist=" + nameOf(*findings.infoPlistProblem) + "(" +
                pidList(findings.unrecognised, ",") + " running)";
    }
    const HeartbeatReading& heartbeat = findings.heartbeat;
    if (const std::optional<double> age = heartbeat.heartbeatAge()) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1fs(%s)", *age, nameOf(*heartbeat.stamp).c_str());
        line += std::string(" heartbeat=") + text;
    } else {
        line += " heartbeat=none(" + nameOf(*heartbeat.problem) + ")";
    }
    line += " guardians=" + pidList(findings.guardians, ",");
    line += " decision=" + nameOf(findings.decision);
    return line;
}

int exitStatus(const Findings& findings) {
    return findings.flag.state == RecoveryFlag::on && findings.instance &&
                   findings.decision == KivRecoveryDecision::wait
               ? 0
               : 1;
}

} // namespace doctor
