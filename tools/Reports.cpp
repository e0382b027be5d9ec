// kiv-doctor's three report forms.

#include "tools/Reports.hpp"

#include "platform/BundleLayout.hpp"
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

// Turns one Findings value into several lines of text, one JSON object or one watch line, and its
// status into a number. The forms only read the findings and keep nothing between calls, so they
// can be built in any order. Words and verdicts come from shared helpers such as flagProblemName,
// heartbeatLate and decisionName, which keeps the forms in agreement. The text and watch forms
// leave out some parts that don't apply, while the JSON form writes each top-level key and puts
// null where an optional value is absent.
Json pathOrNull(const std::optional<fs::path>& path) {
    return path ? Json(path->string()) : Json(nullptr);
}

} // namespace

// Labels are padded to 14 columns so that the values line up: "Kiv:" takes ten spaces, "Kiv
// running:" two. Keep that width when adding a line.
std::string textReport(const Findings& findings) {
    std::string text;
    text += "Kiv:          " + escapedText(findings.appURL.string()) + "\n";
    text += "Runtime:      " + escapedText(findings.runtimeDirectory.string()) + "\n";
    text += "Flag:         " + flagText(findings.flag) + "\n";
    text += "Guardians:    " + guardiansText(findings) + "\n";
    if (findings.infoPlistProblem) {
        text += "Info.plist:   " + escapedText(platform::bundleInfoPlistURL(findings.appURL).string()) +
                " is refused: " + wordsFor(*findings.infoPlistProblem) +
                "; the guardian neither finds nor opens this Kiv\n";
    }
    // A Kiv in `unrecognised` runs although the guardian doesn't see it, so "none" needs both
    // lists to be empty.
    if (findings.applications.empty() && findings.unrecognised.empty()) {
        text += "Kiv running:  none\n";
    } else {
        text += "Kiv running:\n";
        for (const ListedApplication& application : findings.applications) {
            text += "  " + std::to_string(application.processIdentifier) + "  " +
                    (application.bundleURL ? escapedText(application.bundleURL->string())
                                           : std::string("(no location)")) +
                    "  " + matchText(findings, application) + "\n";
        }
        // Needs infoPlistProblem to be set whenever `unrecognised` holds an entry: it is
        // dereferenced here without a check.
        for (std::int32_t pid : findings.unrecognised) {
            text += "  " + std::to_string(pid) + "  " + escapedText(findings.appURL.string()) +
                    "  not seen by the guardian: its Info.plist is refused (" +
                    wordsFor(*findings.infoPlistProblem) + ")\n";
        }
    }
    // instancesText dereferences findings.instance, so findings with several instances must also
    // name the one that the report takes.
    if (findings.instances.size() > 1) {
        text += "Instances:    " + instancesText(findings) + "\n";
    }
    // Without an instance there is no start to tell, so the line is left out; "unknown" is kept
    // for an instance whose start could not be read.
    if (findings.instance) {
        text += "Started:      " + startText(findings) + "\n";
    }
    text += "Heartbeat:    " + heartbeatText(findings) + "\n";
    text += "Login entry:  " + loginEntryText(findings.loginEntry) + "\n";
    text +=
        std::string("Decision:     ") + decisionText(findings) + " (grace period taken as over, no wake)\n";
    return text;
}

// The object is an ordered_json, so its keys are printed in the order of the assignments below;
// moving one moves its key in the output. The caller adds the line end.
std::string jsonReport(const Findings& findings) {
    Json report;
    report["app"] = findings.appURL.string();
    report["runtimeDirectory"] = findings.runtimeDirectory.string();
    // False for a flag that is off and for one that could not be read alike; "flagState" tells the
    // two apart.
    report["flag"] = findings.flag.state == RecoveryFlag::on;
    report["flagState"] = nameOf(findings.flag.state);
    const std::optional<std::string> flagProblem = flagProblemName(findings.flag);
    report["flagProblem"] = flagProblem ? Json(*flagProblem) : Json(nullptr);
    report["flagErrno"] = findings.flag.readError ? Json(findings.flag.readError->error) : Json(nullptr);
    // Null after a failed read, so that an empty string can only mean a flag that was read and
    // held no bytes.
    report["flagBytes"] =
        findings.flag.readError ? Json(nullptr) : Json(escapedBytes(findings.flag.firstBytes));
    report["guardians"] = findings.guardians;
    report["guardiansStopped"] = findings.stoppedGuardians;
    report["supervised"] = supervised(findings);
    Json applications = Json::array();
    // nlohmann makes an object of the braces because each inner list is a pair that begins with a
    // string; an inner list of another shape would turn the entry into an array.
    for (const ListedApplication& application : findings.applications) {
        applications.push_back({{"pid", application.processIdentifier},
                                {"location", pathOrNull(application.bundleURL)},
                                {"counts", matchName(application)},
                                {"stopped", application.stopped}});
    }
    // These go into the same array after the listed applications. They have no "stopped" key, and
    // their location is the examined Kiv.app's.
    for (std::int32_t pid : findings.unrecognised) {
        applications.push_back(
            {{"pid", pid}, {"location", findings.appURL.string()}, {"counts", "infoPlistRefused"}});
    }
    report["applications"] = std::move(applications);
    report["infoPlistProblem"] =
        findings.infoPlistProblem ? Json(nameOf(*findings.infoPlistProblem)) : Json(nullptr);
    report["instances"] = findings.instances;
    report["instance"] = findings.instance ? Json(*findings.instance) : Json(nullptr);
    report["instanceStopped"] = findings.instanceStopped;
    const ProcessStart& start = findings.instanceStart;
    report["instanceStarted"] = start.startedAt ? Json(*start.startedAt) : Json(nullptr);
    report["instanceBackground"] = start.background ? Json(*start.background) : Json(nullptr);
    report["recordOfOtherCopy"] = findings.recordOfOtherCopy;
    const HeartbeatReading& heartbeat = findings.heartbeat;
    const std::optional<double> age = heartbeat.heartbeatAge();
    report["heartbeatAge"] = age ? Json(*age) : Json(nullptr);
    // The stamp is dereferenced only when there is an age, so the field's name and the age are
    // null together.
    report["heartbeatField"] = age ? Json(nameOf(*heartbeat.stamp)) : Json(nullptr);
    const std::optional<std::string_view> problem = heartbeat.problemName();
    report["heartbeatProblem"] = problem ? Json(std::string(*problem)) : Json(nullptr);
    report["heartbeatPid"] =
        heartbeat.recordProcessIdentifier ? Json(*heartbeat.recordProcessIdentifier) : Json(nullptr);
    report["heartbeatLate"] = heartbeatLate(findings);
    const std::optional<double> left = replacedIn(findings);
    report["replacedIn"] = left ? Json(*left) : Json(nullptr);
    const LoginEntry& entry = findings.loginEntry;
    report["loginEntry"] = {
        {"path", entry.file.string()},
        {"exists", !(entry.readError && entry.readError->problem == platform::FileReadProblem::missing)},
        {"exec", entry.exec ? Json(*entry.exec) : Json(nullptr)},
        {"hidden", entry.hidden},
        {"pointsToThisKiv", entry.pointsToThisGuardian}};
    // "decision" folds a skip into "wait" and names a kill "replaceUnresponsive"; "action" keeps
    // the step's own case, so a skip can still be told from a wait.
    report["decision"] = decisionName(findings.step);
    report["action"] = nameOf(findings.step.action);
    report["healthy"] = healthy(findings);
    report["status"] = exitStatus(findings);
    // Locations and bytes from the file system need not be UTF-8: replace what is not, rather than fail.
    return report.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Each part brings its own leading space, and remarks follow their value in parentheses: instance
// 412, stopped, with 530 also running from this Kiv.app, gives "instance=412(stopped)(of
// 412,530)".
std::string watchLine(const Findings& findings) {
    std::string line = clockTime(findings.now.timeIntervalSince1970);
    line += " flag=" + nameOf(findings.flag.state);
    if (const std::optional<std::string> problem = flagProblemName(findings.flag)) {
        line += "(" + *problem + ")";
    }
    line += " instance=" + (findings.instance ? std::to_string(*findings.instance) : std::string("none"));
    if (findings.instanceStopped) {
        line += "(stopped)";
    }
    if (findings.instances.size() > 1) {
        line += "(of " + pidList(findings.instances, ",") + ")";
    }
    // With no such process running, pidList makes this "(none running)".
    if (findings.infoPlistProblem) {
        line += " infoPlist=" + nameOf(*findings.infoPlistProblem) + "(" +
                pidList(findings.unrecognised, ",") + " running)";
    }
    const HeartbeatReading& heartbeat = findings.heartbeat;
    if (const std::optional<double> age = heartbeat.heartbeatAge()) {
        // snprintf cuts the text to the buffer rather than writing past it. An age of 12.34 that
        // is late starts with "12.3s(" and ends with ",late)".
        char text[64];
        std::snprintf(text, sizeof text, "%.1fs(%s%s)", *age, nameOf(*heartbeat.stamp).c_str(),
                      heartbeatLate(findings) ? ",late" : "");
        line += std::string(" heartbeat=") + text;
    } else {
        line += " heartbeat=none(" + std::string(heartbeat.problemName().value_or("")) + ")";
    }
    line += " guardians=" + pidList(findings.guardians, ",");
    // The stopped guardians stay in the full list before this: 7 and 9 with 9 stopped gives
    // "7,9(stopped 9)".
    if (!findings.stoppedGuardians.empty()) {
        line += "(stopped " + pidList(findings.stoppedGuardians, ",") + ")";
    }
    line += " decision=" + decisionName(findings.step);
    // With the flag off no guardian is expected, so nothing is said. There is no "supervised=yes"
    // either: the key appears only as a warning.
    if (findings.flag.state != RecoveryFlag::off && !supervised(findings)) {
        line += " supervised=no";
    }
    // Last, so that a relaunch shows as a start that moves on.
    if (findings.instance) {
        const ProcessStart& start = findings.instanceStart;
        line += " started=" + (start.startedAt ? clockTime(*start.startedAt) : std::string("unknown"));
        // Three outcomes: an unknown command line adds nothing, so "(plain)" means that the
        // arguments were read and lacked "--background".
        if (start.background) {
            line += *start.background ? "(background)" : "(plain)";
        }
    }
    return line;
}

// The enumeration's values are the tool's exit codes, so renumbering DoctorStatus changes what
// scripts that call the tool see.
int exitStatus(const Findings& findings) {
    return static_cast<int>(doctorStatus(findings));
}

} // namespace doctor
