// kiv-doctor's words for each finding: the flag, the heartbeat, how the listing counts an application,
// the instance's start, the login entry and the decision (FailureWords.cpp: the failures' words).

#include "tools/Texts.hpp"

#include "guardian/SupervisionTimings.hpp"
#include "tools/EscapedText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace doctor {

// Puts findings into words, from a single duration up to the sentences on the heartbeat and the
// decision. The longer texts are built from the shorter: decisionText wraps guardianDecisionText,
// which takes the time left from replacementText, and these lean on seconds, shortSeconds,
// clockTime and pidList. Nothing is kept between calls, so their order is free; clockTime also
// depends on the machine's time zone. Several functions dereference an optional because another
// field implies it, so the findings must be consistent before they get here.
std::string seconds(double value) {
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%.1f s", value);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string("? s");
}

// %g drops the trailing zeros that seconds() keeps ("60 s", not "60.0 s"). It holds six
// significant digits, so it suits short constants: 1000000 would print as "1e+06 s".
std::string shortSeconds(double value) {
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%g s", value);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string("? s");
}

std::optional<std::string> flagProblemName(const RecoveryFlagReading& flag) {
    if (flag.state == RecoveryFlag::on) {
        return std::nullopt;
    }
    // The file was read and the flag is still not on, so what it holds is the reason.
    if (!flag.readError) {
        return "content";
    }
    return nameOf(flag.readError->problem);
}

std::string flagText(const RecoveryFlagReading& flag) {
    if (flag.state == RecoveryFlag::on) {
        return "on";
    }
    if (flag.readError) {
        std::string text = readErrorText(*flag.readError);
        // A failed read goes with either of two states: unreadable, which leaves the question open
        // until the next tick, or off, where the failure itself is the answer.
        return flag.state == RecoveryFlag::unreadable
                   ? "unreadable: " + text + "; the guardian skips its tick and tries again"
                   : "off: " + text;
    }
    std::string text = "off: holds \"" + escapedBytes(flag.firstBytes) + "\"";
    // Compares raw bytes, before escaping lengthens them. If 16 bytes were kept of a flag of 300,
    // the text ends the quoted part with "... (300 bytes)".
    if (flag.size > flag.firstBytes.size()) {
        text += "... (" + std::to_string(flag.size) + " bytes)";
    }
    return text + ", not exactly \"yes\"";
}

// Three outcomes in turn: a heartbeat that counts, a record that could not be read, and a record
// that was read but refused. The read error must be ruled out first, because recordProblem is
// dereferenced below without a check.
std::string heartbeatText(const Findings& findings) {
    const HeartbeatReading& heartbeat = findings.heartbeat;
    if (!heartbeat.countsAsNone()) {
        std::string text = seconds(*heartbeat.age) + " old, from \"" + nameOf(*heartbeat.stamp) + "\"";
        // A late heartbeat still counts, so its age is given as usual and the lateness only added
        // to it.
        if (heartbeatLate(findings)) {
            text += ": late, Kiv beats at least every " + shortSeconds(longestBeatInterval);
        }
        return text;
    }
    std::string text = "none: ";
    if (const std::optional<platform::FileReadError>& read = heartbeat.readError) {
        // For this failure the limit that was exceeded tells more than an errno would.
        if (read->problem == platform::FileReadProblem::tooLarge) {
            return text + wordsFor(read->problem) + " of " + std::to_string(heartbeatRecordLimit) + " bytes";
        }
        return text + readErrorText(*read);
    }
    // The first two cases return at once, having no stamp to speak of; the others break and reach
    // the closing sentence, which dereferences age and stamp. A new case must return too unless
    // its record is sure to have both.
    switch (*heartbeat.recordProblem) {
    case HeartbeatRecordProblem::notJSONObject:
    case HeartbeatRecordProblem::noNumericStamp:
        return text + wordsFor(*heartbeat.recordProblem);
    case HeartbeatRecordProblem::pidMissing:
    case HeartbeatRecordProblem::pidNotInteger:
        text += wordsFor(*heartbeat.recordProblem);
        break;
    case HeartbeatRecordProblem::otherProcess: {
        const std::int64_t recordPid = *heartbeat.recordProcessIdentifier;
        // Zero stands for no instance; without this branch the text would compare the record with
        // a process 0.
        if (heartbeat.instanceProcessIdentifier == 0) {
            text += "the record's \"pid\" is " + std::to_string(recordPid) +
                    ", but the guardian finds no instance";
            break;
        }
        text += "the record's \"pid\" " + std::to_string(recordPid) + " is not the instance's " +
                std::to_string(heartbeat.instanceProcessIdentifier);
        // With two Kivs from one bundle, the record may be from the one this report did not take.
        // The search compares as 64-bit, so a record's number beyond the 32-bit range matches no
        // instance rather than wrapping round to one.
        if (std::find(findings.instances.begin(), findings.instances.end(), recordPid) !=
            findings.instances.end()) {
            text += " but the other Kiv's from this Kiv.app";
        }
        break;
    }
    }
    // The record did have a stamp: say what it would have given.
    return text + "; the record is " + seconds(*heartbeat.age) + " old by \"" + nameOf(*heartbeat.stamp) +
           "\"";
}

std::string matchName(const ListedApplication& application) {
    if (application.isInstance) {
        return "instance";
    }
    // A match that is not the instance stands behind it: of two matching applications one is
    // "instance" and the other "notFirst".
    return application.match == InstanceMatch::matches ? "notFirst" : nameOf(application.match);
}

std::string matchText(const Findings& findings, const ListedApplication& application) {
    std::string text;
    const std::size_t instances = findings.instances.size();
    if (application.isInstance) {
        text = instances == 1 ? "the instance"
                              : "the instance of this report, one of " + std::to_string(instances) +
                                    " from this Kiv.app";
    } else {
        // There is no default: an InstanceMatch value without a case here would leave the text
        // empty.
        switch (application.match) {
        case InstanceMatch::matches:
            text = "also from this Kiv.app, one of " + std::to_string(instances);
            break;
        case InstanceMatch::noLocation:
            text = "not counted: its bundle location is not known";
            break;
        case InstanceMatch::otherLocation:
            text = "not counted: another location";
            break;
        case InstanceMatch::ownProcess:
            text = "not counted: this tool's own process";
            break;
        }
    }
    // Being stopped is separate from how the application counts, so it is added to whichever text
    // was chosen.
    return application.stopped ? text + "; stopped" : text;
}

// Call it only when findings.instance is set, as it is dereferenced; textReport calls it for more
// than one instance.
std::string instancesText(const Findings& findings) {
    return std::to_string(findings.instances.size()) + " Kivs run from this Kiv.app (" +
           pidList(findings.instances, ", ") +
           "); the guardian supervises the one it saw first, which this tool can't know; the heartbeat and "
           "the decision below are for " +
           std::to_string(*findings.instance) + ", the first this tool sees";
}

// Guardians 7 and 9 with 9 stopped give "7 9 (stopped)". An identifier is never an empty string,
// so an empty text at the end means that there was no guardian.
std::string guardiansText(const Findings& findings) {
    std::string text;
    for (const std::int32_t pid : findings.guardians) {
        if (!text.empty()) {
            text += " ";
        }
        text += std::to_string(pid);
        if (std::find(findings.stoppedGuardians.begin(), findings.stoppedGuardians.end(), pid) !=
            findings.stoppedGuardians.end()) {
            text += " (stopped)";
        }
    }
    return text.empty() ? "none" : text;
}

std::string clockTime(double secondsSince1970) {
    // The dashes stay if the time can't be converted, so the caller gets text of the same width.
    // Eight characters and the terminator fit in 16.
    char clock[16] = "--:--:--";
    // floor goes down to the second that has begun, also before 1970: -0.5 becomes -1, where a
    // plain cast would give 0.
    const auto wallClock = static_cast<std::time_t>(std::floor(secondsSince1970));
    std::tm local{};
    if (localtime_r(&wallClock, &local) != nullptr) {
        static_cast<void>(std::strftime(clock, sizeof clock, "%H:%M:%S", &local));
    }
    return clock;
}

namespace {

// When the guardian replaces an instance whose record is `age` old, should no heartbeat come first.
std::string replacementText(const Findings& findings, double age) {
    // Were the limit 60 s, a record 45 s old would leave 15 s, and the clock time given would be
    // 15 s from findings.now. Both are counted from the findings' own instant, not from when the
    // text is built.
    const double left = supervision::heartbeatLimit - age;
    return "the guardian replaces it once the record is " + seconds(supervision::heartbeatLimit) +
           " old, in " + seconds(left) + ", at " + clockTime(findings.now.timeIntervalSince1970 + left);
}

// What the guardian does in this tick, as its step decides it, and why.
std::string guardianDecisionText(const Findings& findings) {
    const HeartbeatReading& heartbeat = findings.heartbeat;
    switch (findings.step.action) {
    case SupervisionAction::stop:
        return "stop: the guardian quits";
    case SupervisionAction::skip:
        // No action in this tick: without a policy answer the flag ended it, with one a kill was held
        // back. Reported as the wait that it is.
        if (!findings.step.decision) {
            return "wait: the tick ends at the flag";
        }
        // Must come before the last return of this case, which takes a failed read as the only
        // reason left.
        if (findings.recordOfOtherCopy) {
            return std::string(findings.instanceStopped ? "wait: the instance is stopped, and " : "wait: ") +
                   "the record is another copy of Kiv's; the guardian kills only after " +
                   shortSeconds(supervision::gracePeriod) + " of such records and failed reads";
        }
        return std::string(findings.instanceStopped ? "wait: the instance is stopped, and " : "wait: ") +
               "the heartbeat could not be read; the guardian kills only after " +
               shortSeconds(supervision::gracePeriod) + " of such reads";
    case SupervisionAction::wait:
        // Asked before lateness: a stopped instance's record grows late as well, and the stop is
        // the cause worth naming.
        if (findings.instanceStopped) {
            // A stopped Kiv writes no heartbeat: its record only ages, until it is stale.
            const double age = heartbeat.heartbeatAge().value_or(0.0);
            return "wait: the instance is stopped: no heartbeat since " +
                   clockTime(findings.now.timeIntervalSince1970 - age) + " (" + seconds(age) + " ago); " +
                   replacementText(findings, age);
        }
        if (heartbeatLate(findings)) {
            // Alive to the guardian, but a beating Kiv does not miss three beats: it may be hanging.
            const double age = *heartbeat.heartbeatAge();
            return "wait: the instance's heartbeat is late, " + seconds(age) + " old; " +
                   replacementText(findings, age);
        }
        return "wait: the instance is healthy";
    case SupervisionAction::launch:
        // A refused Info.plist hinders the guardian twice, in finding a Kiv and in opening one.
        // Which sentence fits depends on whether a Kiv that it can't see is running.
        if (findings.infoPlistProblem) {
            return findings.unrecognised.empty()
                       ? "launch: the guardian finds no Kiv, but can't open one: its Info.plist is refused"
                       : "launch: Kiv runs, but the guardian does not see it (its Info.plist is refused) and "
                         "can't open another";
        }
        return "launch: Kiv is not running; the guardian opens it with --background";
    case SupervisionAction::kill:
        return findings.instanceStopped
                   ? "replaceUnresponsive: the instance is stopped; the guardian kills it and launches a new "
                     "one"
                   : "replaceUnresponsive: the guardian kills the instance and launches a new one";
    }
    // Each case above returns, so only a value without a case gets here.
    return "";
}

} // namespace

// The two facts are read separately and either may be missing: with only the arguments known, the
// text is "unknown" followed by how the instance was opened.
std::string startText(const Findings& findings) {
    const ProcessStart& start = findings.instanceStart;
    std::string text = "unknown";
    if (start.startedAt) {
        text = clockTime(*start.startedAt) + " (" +
               seconds(findings.now.timeIntervalSince1970 - *start.startedAt) + " ago)";
    }
    if (start.background) {
        text += *start.background ? ", with --background: opened by the guardian (a relaunch, or at login)"
                                  : ", without --background: opened by hand";
    }
    return text;
}

// guardianDecisionText begins its sentences with these same names; change them together, or the
// text report and the other two forms will disagree.
std::string decisionName(const SupervisionStep& step) {
    switch (step.action) {
    case SupervisionAction::stop:
        return "stop";
    case SupervisionAction::skip:
    case SupervisionAction::wait:
        return "wait";
    case SupervisionAction::launch:
        return "launch";
    case SupervisionAction::kill:
        return nameOf(KivRecoveryDecision::replaceUnresponsive);
    }
    return "unknown";
}

// The decision is worked out in either case; without a running guardian it is put as what one
// would decide, so the report still shows what starting one would bring.
std::string decisionText(const Findings& findings) {
    const std::string decision = guardianDecisionText(findings);
    // A flag that is off ends a guardian, so none is expected to run; otherwise one must.
    if (findings.flag.state == RecoveryFlag::off || guardianRuns(findings)) {
        return decision;
    }
    // guardianRuns was false, so guardians that are listed must be stopped ones. A single guardian
    // 400 gives "its guardian 400 is stopped".
    const std::string why = findings.guardians.empty()
                                ? std::string("no guardian runs from this Kiv.app")
                                : (findings.guardians.size() == 1 ? "its guardian " : "its guardians ") +
                                      pidList(findings.guardians, ", ") +
                                      (findings.guardians.size() == 1 ? " is stopped" : " are stopped");
    return "not supervised: " + why + "; a guardian would decide " + decision;
}

// The identifiers with `separator` between them, or "none". Appended piece by piece: prepending to a
// temporary string makes GCC 12's optimiser warn about an overlap that cannot happen.
std::string pidList(const std::vector<std::int32_t>& pids, const char* separator) {
    std::string text;
    for (std::int32_t pid : pids) {
        if (!text.empty()) {
            text += separator;
        }
        text += std::to_string(pid);
    }
    return text.empty() ? "none" : text;
}

// Goes from the file to its contents: a failed read, no Exec line, an Exec that can't be split
// into arguments, and last a usable entry. Each return lets the lines after it rely on what was
// checked.
std::string loginEntryText(const LoginEntry& entry) {
    const std::string where = escapedText(entry.file.string());
    if (entry.readError) {
        // No login entry is an ordinary state, so it reads "none" with the place looked at, not as
        // a failed read.
        return entry.readError->problem == platform::FileReadProblem::missing
                   ? "none (" + where + ")"
                   : where + ": " + readErrorText(*entry.readError);
    }
    if (!entry.execValue) {
        return where + ": no Exec line";
    }
    // The empty list is ruled out as well because front() below needs an element. The raw value is
    // shown, there being no parsed one to show.
    if (!entry.exec || entry.exec->empty()) {
        return where + ": Exec=" + escapedText(*entry.execValue) + " can't be read (broken quoting or empty)";
    }
    // Names the program alone, the first item of the Exec line; its arguments are not printed.
    std::string text = where + " runs \"" + escapedBytes(entry.exec->front()) + "\"";
    text += entry.pointsToThisGuardian ? ", this Kiv's guardian" : ", not this Kiv's guardian";
    // Added to the verdict rather than replacing it: an entry can name the right guardian and
    // still be switched off.
    if (entry.hidden) {
        text += "; Hidden=true: it does not start";
    }
    return text;
}

} // namespace doctor
