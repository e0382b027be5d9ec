// kiv-doctor's findings and their three forms. Every fact comes from the code the guardian runs: the
// runtime readers' diagnostic forms, the platform's listing with the guardian's instance rule, and
// kivRecoveryDecision; only the login entry is read here, since the guardian never reads it.

#include "tools/Doctor.hpp"

#include "contract/MainApplication.hpp"
#include "guardian/SupervisionTimings.hpp"
#include "platform/Bundle.hpp"
#include "platform/ProcessInfo.hpp"
#include "platform/RunningApplication.hpp"
#include "runtime/LoginEntry.hpp"
#include "runtime/Utf8.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>
#include <system_error>

namespace doctor {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// An autostart entry is a few lines; anything larger is not one.
constexpr std::size_t loginEntryLimit = 64 * 1024;

// Always one decimal, so 12.34 becomes "12.3 s" and 60 becomes "60.0 s". snprintf answers a
// negative length when formatting fails, and only then does the text become "? s".
std::string seconds(double value) {
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%.1f s", value);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string("? s");
}

// A timing as short as it goes: "60 s", "2.5 s".
std::string shortSeconds(double value) {
    char text[64];
    // %g drops trailing zeros, where seconds() keeps its one decimal: 60.0 gives "60 s" here and
    // "60.0 s" there.
    const int length = std::snprintf(text, sizeof text, "%g s", value);
    return length > 0 ? std::string(text, static_cast<std::size_t>(length)) : std::string("? s");
}

// An enumeration case's name (the toString beside its enumeration), for building text.
template <typename Enum> std::string nameOf(Enum value) {
    return std::string(toString(value));
}

// An error of 0 means there is no system error to tell, and gives an empty string. Otherwise the
// text brings its own leading space and parentheses, so callers append it without testing first.
std::string errnoText(int error) {
    return error == 0 ? std::string() : std::string(" (") + std::strerror(error) + ")";
}

// The problem in words, then the system's own text if there is one. The switch has no default, so
// a compiler that checks enumerations can point out a new case; the return after it serves only a
// value outside the named ones.
std::string readErrorText(const platform::FileReadError& error) {
    switch (error.problem) {
    case platform::FileReadProblem::missing:
        return "missing" + errnoText(error.error);
    case platform::FileReadProblem::permission:
        return "may not be read" + errnoText(error.error);
    case platform::FileReadProblem::notRegularFile:
        return "not a regular file" + errnoText(error.error);
    case platform::FileReadProblem::tooLarge:
        return "over the size limit" + errnoText(error.error);
    case platform::FileReadProblem::transient:
        return "could not be read this time" + errnoText(error.error);
    }
    return "could not be read";
}

// Why the flag is not on, in one word: the read's problem, or "content". A transient failure is
// "unreadable", the flag's state and the heartbeat's word for the same failure.
std::optional<std::string> flagProblemName(const RecoveryFlagReading& flag) {
    if (flag.state == RecoveryFlag::on) {
        return std::nullopt;
    }
    // Not on and yet no read error: the file was read, so it is what the file holds that keeps the
    // flag from being on.
    if (!flag.readError) {
        return "content";
    }
    return flag.readError->problem == platform::FileReadProblem::transient ? "unreadable"
                                                                           : nameOf(flag.readError->problem);
}

// Three outcomes, tested in this order: on, not read, read but holding something else. The last
// part may use firstBytes and size only because a read error has already returned.
std::string flagText(const RecoveryFlagReading& flag) {
    if (flag.state == RecoveryFlag::on) {
        return "on";
    }
    if (flag.readError) {
        std::string text = readErrorText(*flag.readError);
        // Both states come from a failed read, but they differ for the guardian: "unreadable" only
        // puts the tick off, while any other failure counts as the flag being off.
        return flag.state == RecoveryFlag::unreadable
                   ? "unreadable: " + text + "; the guardian skips its tick and tries again"
                   : "off: " + text;
    }
    // The bytes go through escapedBytes because they stand between quotes. A file holding "no" and
    // a newline, kept whole, reads: off: holds "no\n", not exactly "yes".
    std::string text = "off: holds \"" + escapedBytes(flag.firstBytes) + "\"";
    // firstBytes may be just the start of the file. Comparing it with the full size shows when
    // something was cut: 16 bytes kept of 4096 adds "... (4096 bytes)".
    if (flag.size > flag.firstBytes.size()) {
        text += "... (" + std::to_string(flag.size) + " bytes)";
    }
    return text + ", not exactly \"yes\"";
}

// A problem falls into one of two groups. If the file or its content gave no stamp, the text
// returns from inside the switch; if only the "pid" is at fault, the case breaks out and the tail
// adds the age the record would have given. A new case must pick the right group, since the tail
// dereferences age and stamp.
std::string heartbeatText(const HeartbeatReading& heartbeat) {
    // Relies on the reader: a reading without a problem must carry both age and stamp, as neither
    // is tested here.
    if (!heartbeat.problem) {
        return seconds(*heartbeat.age) + " old, from \"" + nameOf(*heartbeat.stamp) + "\"";
    }
    std::string text = "none: ";
    switch (*heartbeat.problem) {
    case HeartbeatProblem::missing:
    case HeartbeatProblem::permission:
    case HeartbeatProblem::notRegularFile:
    case HeartbeatProblem::unreadable:
        // These four cases are failures of the read itself, so readError must be set for each of
        // them.
        return text + readErrorText(*heartbeat.readError);
    case HeartbeatProblem::tooLarge:
        // Told with the limit's number from the constant, without touching readError.
        return text + "over the size limit of " + std::to_string(heartbeatRecordLimit) + " bytes";
    case HeartbeatProblem::notJSONObject:
        return text + "not a JSON object";
    case HeartbeatProblem::noNumericStamp:
        // Returns at once, as a record without a numeric stamp has no age for the tail to show.
        return text + "neither \"uptime\" nor \"time\" is a number";
    case HeartbeatProblem::pidMissing:
        text += "no \"pid\"";
        break;
    case HeartbeatProblem::pidNotInteger:
        text += "\"pid\" is not an integer";
        break;
    case HeartbeatProblem::otherProcess:
        // examine() passes 0 as the instance's identifier when it found none, and the text says
        // so: a record with "pid" 4321 and no instance reads: the record's "pid" 4321 is not the
        // instance's 0 (no instance).
        text += "the record's \"pid\" " + std::to_string(*heartbeat.recordProcessIdentifier) +
                " is not the instance's " + std::to_string(heartbeat.instanceProcessIdentifier) +
                (heartbeat.instanceProcessIdentifier == 0 ? " (no instance)" : "");
        break;
    }
    // The record did have a stamp: say what it would have given.
    return text + "; the record is " + seconds(*heartbeat.age) + " old by \"" + nameOf(*heartbeat.stamp) +
           "\"";
}

// How the listing counts the application: the instance, a match behind it, or the rule's reason.
std::string matchName(const ListedApplication& application) {
    // Must come before the look at match: the instance itself also has InstanceMatch::matches, and
    // would otherwise be named "notFirst".
    if (application.isInstance) {
        return "instance";
    }
    return application.match == InstanceMatch::matches ? "notFirst" : nameOf(application.match);
}

// The text report's counterpart of matchName, with the same order of tests; the two must change
// together. It returns string literals, so the pointer stays valid for the whole run.
const char* matchText(const ListedApplication& application) {
    if (application.isInstance) {
        return "the instance";
    }
    switch (application.match) {
    case InstanceMatch::matches:
        return "not counted: an earlier one is the instance";
    case InstanceMatch::noLocation:
        return "not counted: its bundle location is not known";
    case InstanceMatch::otherLocation:
        return "not counted: another location";
    case InstanceMatch::ownProcess:
        return "not counted: this tool's own process";
    }
    return "not counted";
}

// Takes all the findings, since the decision alone does not tell its reason: a wait has three
// possible ones here and a launch three.
std::string decisionText(const Findings& findings) {
    switch (findings.decision) {
    case KivRecoveryDecision::stop:
        return "stop: the guardian quits";
    case KivRecoveryDecision::wait:
        // Tested before the heartbeat, because examine() sets wait for an unreadable flag without
        // asking about the heartbeat, though it has read it and that read may have failed too.
        if (findings.flag.state == RecoveryFlag::unreadable) {
            return "wait: the tick ends at the flag";
        }
        // An empty problem never equals an enumerator, so a heartbeat without a problem takes the
        // healthy branch without a separate test.
        return findings.heartbeat.problem == HeartbeatProblem::unreadable
                   ? "wait: the heartbeat could not be read; the guardian kills only after " +
                         shortSeconds(supervision::gracePeriod) + " of such reads"
                   : "wait: the instance is healthy";
    case KivRecoveryDecision::launch:
        // With a refused Info.plist, "not running" can't be concluded from a missing instance. The
        // processes found inside the bundle tell the two cases apart: none there, or Kiv running
        // unseen by the guardian.
        if (findings.infoPlistProblem) {
            return findings.unrecognised.empty()
                       ? "launch: the guardian finds no Kiv, but can't open one: its Info.plist is refused"
                       : "launch: Kiv runs, but the guardian does not see it (its Info.plist is refused) and "
                         "can't open another";
        }
        return "launch: Kiv is not running; the guardian opens it with --background";
    case KivRecoveryDecision::replaceUnresponsive:
        return "replaceUnresponsive: the guardian kills the instance and launches a new one";
    }
    return "";
}

// Short phrases without a capital or full stop, since textReport sets them both after "is
// refused:" and between parentheses.
std::string infoPlistProblemText(platform::InfoPlistProblem problem) {
    switch (problem) {
    case platform::InfoPlistProblem::missing:
        return "missing";
    case platform::InfoPlistProblem::notRegularFile:
        return "not a regular file";
    case platform::InfoPlistProblem::unreadable:
        return "can't be read";
    case platform::InfoPlistProblem::tooLarge:
        return "too large";
    case platform::InfoPlistProblem::tooDeep:
        return "nested too deep";
    case platform::InfoPlistProblem::tooManyObjects:
        return "too many objects";
    case platform::InfoPlistProblem::tooMuchWork:
        return "too much work to parse (objects shared too often)";
    case platform::InfoPlistProblem::malformed:
        return "malformed";
    case platform::InfoPlistProblem::notDictionary:
        return "not a dictionary";
    }
    return "can't be read";
}

// The identifiers with `separator` between them, or "none". Appended piece by piece: prepending to a
// temporary string makes GCC 12's optimiser warn about an overlap that cannot happen.
std::string pidList(const std::vector<std::int32_t>& pids, const char* separator) {
    // The separator goes in front of each identifier but the first; to_string never gives an empty
    // text, so "text is empty" means "first". With "," the list 12, 34 becomes "12,34".
    std::string text;
    for (std::int32_t pid : pids) {
        if (!text.empty()) {
            text += separator;
        }
        text += std::to_string(pid);
    }
    return text.empty() ? "none" : text;
}

// Compares the standardized spellings first, which can settle the matter without asking the file
// system whether the two are the same directory.
bool sameDirectory(const fs::path& one, const fs::path& other) {
    if (platform::standardizedFileURL(one) == platform::standardizedFileURL(other)) {
        return true;
    }
    // fs::equivalent follows symbolic links and compares the files themselves, so another spelling
    // of the same directory still matches. The error_code form keeps it from throwing when a path
    // does not exist; an error counts as not the same.
    std::error_code error;
    return fs::equivalent(one, other, error) && !error;
}

// Collects what the entry says without judging it; loginEntryText and jsonReport put it into
// words.
LoginEntry readLoginEntry(const fs::path& home, const fs::path& guardianURL) {
    LoginEntry entry;
    entry.file = kiv::runtime::guardianAutostartEntryFile(home);
    platform::FileRead read = platform::readFileBoundedWithReason(entry.file, loginEntryLimit);
    // A missing entry comes this way too. The fields below keep their initial values, so a reader
    // of the entry must look at readError first.
    if (read.error) {
        entry.readError = read.error;
        return entry;
    }
    kiv::runtime::DesktopEntry desktopEntry = kiv::runtime::parseDesktopEntry(read.content);
    entry.hidden = desktopEntry.hidden;
    // The raw value is kept beside the parsed arguments, so that a line which can't be split into
    // arguments can still be shown as it stands.
    entry.execValue = std::move(desktopEntry.execValue);
    entry.exec = std::move(desktopEntry.exec);
    if (entry.exec && !entry.exec->empty()) {
        // A program in the guardian bundle's Contents/MacOS belongs to that bundle (the platform's own
        // rule for an executable's bundle).
        const fs::path program = entry.exec->front();
        // A relative program never counts: resolved here, it would depend on the directory this
        // tool was started in. For an absolute one its parent directory is compared, so the
        // program's own name plays no part.
        entry.pointsToThisGuardian =
            program.is_absolute() && sameDirectory(program.parent_path(), guardianURL / "Contents/MacOS");
    }
    return entry;
}

// Each test clears the way for the next: the read, then the Exec line, then its arguments. Only
// after all three may exec->front() be used.
std::string loginEntryText(const LoginEntry& entry) {
    const std::string where = escapedText(entry.file.string());
    if (entry.readError) {
        // No entry is an ordinary state, not a failure, so it reads "none" with the place where it
        // would be.
        return entry.readError->problem == platform::FileReadProblem::missing
                   ? "none (" + where + ")"
                   : where + ": " + readErrorText(*entry.readError);
    }
    if (!entry.execValue) {
        return where + ": no Exec line";
    }
    if (!entry.exec || entry.exec->empty()) {
        return where + ": Exec=" + escapedText(*entry.execValue) + " can't be read (broken quoting or empty)";
    }
    // The program stands between quotes and so needs escapedBytes, which escapes a double quote;
    // the location stands bare and goes through escapedText, which keeps readable UTF-8.
    std::string text = where + " runs \"" + escapedBytes(entry.exec->front()) + "\"";
    text += entry.pointsToThisGuardian ? ", this Kiv's guardian" : ", not this Kiv's guardian";
    // Added to the text rather than replacing it: whose guardian the entry names is still worth
    // knowing when the entry is switched off.
    if (entry.hidden) {
        text += "; Hidden=true: it does not start";
    }
    return text;
}

// The path's bytes go in unchanged, even when they are not UTF-8; jsonReport deals with those when
// it dumps the document.
Json pathOrNull(const std::optional<fs::path>& path) {
    return path ? Json(path->string()) : Json(nullptr);
}

} // namespace

// The result is printable ASCII alone and can stand between double quotes. The backslash is
// escaped as well, so a real newline (\n) and a backslash followed by an n (\\n) stay apart.
std::string escapedBytes(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        // char may be signed: without this cast a byte such as 0xE9 would be negative, fail the
        // range test for the wrong reason and widen to FFFFFFE9 in the hexadecimal form.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n':
            text += "\\n";
            break;
        case '\r':
            text += "\\r";
            break;
        case '\t':
            text += "\\t";
            break;
        case '\0':
            text += "\\0";
            break;
        case '"':
            text += "\\\"";
            break;
        case '\\':
            text += "\\\\";
            break;
        default:
            if (byte >= 0x20 && byte < 0x7f) {
                text += c;
            } else {
                // Room for the backslash, the x, two digits and the closing zero.
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02X", byte);
                text += escape;
            }
        }
    }
    return text;
}

namespace {

void appendHexEscape(std::string& text, unsigned char byte) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02X", byte);
    text += escape;
}

} // namespace

// Unlike escapedBytes it keeps well-formed UTF-8 and leaves a double quote alone, so its result is
// meant to stand without quotes.
std::string escapedText(const std::string& text) {
    std::string escaped;
    const std::string_view all = text;
    // The loop has no step of its own: every branch must move `at` forward by what it consumed, or
    // the loop would not end.
    for (std::size_t at = 0; at < all.size();) {
        const auto byte = static_cast<unsigned char>(all[at]);
        if (byte < 0x80) {
            switch (byte) {
            case '\n':
                escaped += "\\n";
                break;
            case '\r':
                escaped += "\\r";
                break;
            case '\t':
                escaped += "\\t";
                break;
            case '\0':
                escaped += "\\0";
                break;
            case '\\':
                escaped += "\\\\";
                break;
            default:
                if (byte >= 0x20 && byte < 0x7f) {
                    escaped += all[at];
                } else {
                    appendHexEscape(escaped, byte);
                }
            }
            ++at;
            continue;
        }
        std::size_t next = at;
        // Decoding works on a copy of the position, so `at` still marks the character's first byte
        // for copying or escaping. Letter é (C3 A9) is U+00E9 and stays; C2 9B is U+009B and
        // becomes \xC2\x9B; a lone FF does not decode and becomes \xFF.
        const std::optional<char32_t> scalar = kiv::runtime::decodeUtf8(all, next);
        // U+0080 to U+009F, the C1 controls: a terminal may act on them.
        const bool control = scalar && *scalar <= 0x9F;
        if (scalar && !control) {
            escaped.append(all.substr(at, next - at));
            at = next;
            continue;
        }
        // A C1 control byte by byte; a malformed sequence one byte at a time, the next byte starting
        // afresh.
        const std::size_t end = scalar ? next : at + 1;
        for (; at < end; ++at) {
            appendHexEscape(escaped, static_cast<unsigned char>(all[at]));
        }
    }
    return escaped;
}

// Gathers everything once, and the reports only format it. The order matters: the heartbeat is
// judged against the instance's identifier, so the listing comes first, and the decision needs
// flag, instance and heartbeat.
Findings examine(const fs::path& appURL) {
    Findings findings;
    // Taken once: the heartbeat's age is measured against this moment, and watchLine prints the
    // same one.
    findings.now = platform::Date::now();
    findings.appURL = appURL;
    findings.guardianURL = appURL / contract::guardianBundleRelativePath;
    const fs::path home = platform::FileManager::homeDirectoryForCurrentUser();
    findings.runtimeDirectory = home / contract::runtimeDirectoryRelativePath;

    // In the tick's order: the flag, the instance, its heartbeat.
    findings.flag = readRecoveryFlagState(findings.runtimeDirectory);

    const fs::path wantedGuardian = platform::standardizedFileURL(findings.guardianURL);
    for (const auto& guardian :
         platform::RunningApplication::runningApplications(contract::guardianBundleIdentifier)) {
        // Guardians of another copy of Kiv share the bundle identifier, so the location decides.
        // One whose location is not known is left out.
        if (guardian.bundleURL() && platform::standardizedFileURL(*guardian.bundleURL()) == wantedGuardian) {
            findings.guardians.push_back(guardian.processIdentifier());
        }
    }

    const fs::path wanted = platform::standardizedFileURL(appURL);
    const std::int32_t ownProcessIdentifier = platform::ProcessInfo::processIdentifier();
    for (const auto& application :
         platform::RunningApplication::runningApplications(contract::bundleIdentifier)) {
        ListedApplication listed{application.processIdentifier(), application.bundleURL(),
                                 instanceMatch(application, wanted, ownProcessIdentifier)};
        // The first match in the listing's order becomes the instance; later ones stay listed
        // without the mark. If 100 and 200 both match, 100 is the instance and 200 is shown as not
        // counted.
        if (listed.match == InstanceMatch::matches && !findings.instance) {
            listed.isInstance = true;
            findings.instance = listed.processIdentifier;
        }
        findings.applications.push_back(std::move(listed));
    }
    findings.infoPlistProblem = platform::Bundle(appURL).infoPlistProblem();
    // The bundle is searched for processes only when its Info.plist is refused, so a non-empty
    // unrecognised list implies that infoPlistProblem is set. textReport relies on this.
    if (findings.infoPlistProblem) {
        findings.unrecognised = platform::RunningApplication::processesInBundle(appURL);
    }

    findings.heartbeat = readHeartbeat(findings.runtimeDirectory, findings.now,
                                       findings.instance ? std::int64_t{*findings.instance} : 0);
    findings.loginEntry = readLoginEntry(home, findings.guardianURL);

    // kivRecoveryDecision takes the flag as a bool and could not tell unreadable from off, so that
    // state is settled before the call. Infinity puts the look past any grace period and the last
    // false stands for no wake, as the text report states beside the decision.
    findings.decision =
        findings.flag.state == RecoveryFlag::unreadable
            ? KivRecoveryDecision::wait
            : kivRecoveryDecision(findings.flag.state == RecoveryFlag::on, findings.instance.has_value(),
                                  std::numeric_limits<double>::infinity(), findings.heartbeat.heartbeatAge(),
                                  false);
    // The guardian does not kill on a heartbeat it could not read until such reads have failed for a
    // grace period in a row, which one look cannot tell: taken as the first of them.
    if (findings.decision == KivRecoveryDecision::replaceUnresponsive &&
        findings.heartbeat.problem == HeartbeatProblem::unreadable) {
        findings.decision = KivRecoveryDecision::wait;
    }
    return findings;
}

// One labelled line for each finding, the labels padded to the same width; a new label should keep
// that column.
std::string textReport(const Findings& findings) {
    std::string text;
    text += "Kiv:          " + escapedText(findings.appURL.string()) + "\n";
    text += "Runtime:      " + escapedText(findings.runtimeDirectory.string()) + "\n";
    text += "Flag:         " + flagText(findings.flag) + "\n";
    text += "Guardians:    " + pidList(findings.guardians, " ") + "\n";
    if (findings.infoPlistProblem) {
        text += "Info.plist:   " + (findings.appURL / "Contents/Info.plist").string() +
                " is refused: " + infoPlistProblemText(*findings.infoPlistProblem) +
                "; the guardian neither finds nor opens this Kiv\n";
    }
    // Both lists must be empty for "none": with a refused Info.plist, Kiv may run and appear only
    // among the unrecognised.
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
                    infoPlistProblemText(*findings.infoPlistProblem) + ")\n";
        }
    }
    text += "Heartbeat:    " + heartbeatText(findings.heartbeat) + "\n";
    text += "Login entry:  " + loginEntryText(findings.loginEntry) + "\n";
    text +=
        std::string("Decision:     ") + decisionText(findings) + " (grace period taken as over, no wake)\n";
    return text;
}

// Each key is written whatever was found, with null where there is no value, so a consumer need
// not test for missing keys. ordered_json keeps the keys in the order they are set here.
std::string jsonReport(const Findings& findings) {
    Json report;
    report["app"] = findings.appURL.string();
    report["runtimeDirectory"] = findings.runtimeDirectory.string();
    // True for on alone; flagState below is what tells off from unreadable.
    report["flag"] = findings.flag.state == RecoveryFlag::on;
    report["flagState"] = nameOf(findings.flag.state);
    const std::optional<std::string> flagProblem = flagProblemName(findings.flag);
    report["flagProblem"] = flagProblem ? Json(*flagProblem) : Json(nullptr);
    report["flagErrno"] = findings.flag.readError ? Json(findings.flag.readError->error) : Json(nullptr);
    // Either flagErrno or flagBytes is null: a failed read has an error and no bytes, a completed
    // one has bytes and no error, also when the flag is on.
    report["flagBytes"] =
        findings.flag.readError ? Json(nullptr) : Json(escapedBytes(findings.flag.firstBytes));
    report["guardians"] = findings.guardians;
    Json applications = Json::array();
    for (const ListedApplication& application : findings.applications) {
        // nlohmann turns a braced list of pairs that each begin with a string into an object, so
        // this adds one object to the array.
        applications.push_back({{"pid", application.processIdentifier},
                                {"location", pathOrNull(application.bundleURL)},
                                {"counts", matchName(application)}});
    }
    // These share the array with the listed applications; "infoPlistRefused" in "counts" marks
    // them as found by their bundle and not through the listing.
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

// The same findings as space-separated name=value fields on a single line, for output that is
// followed over time.
std::string watchLine(const Findings& findings) {
    // The dashes remain if the local time can't be worked out, so the line keeps its shape.
    char clock[16] = "--:--:--";
    // Rounds down, where the cast alone would cut toward zero: -0.5 must become -1, the second it
    // lies in, not 0.
    const auto wallClock = static_cast<std::time_t>(std::floor(findings.now.timeIntervalSince1970));
    std::tm local{};
    if (localtime_r(&wallClock, &local) != nullptr) {
        static_cast<void>(std::strftime(clock, sizeof clock, "%H:%M:%S", &local));
    }
    std::string line = clock;
    line += " flag=" + nameOf(findings.flag.state);
    // The reason follows only when the flag is not on, such as flag=off(content) for a file that
    // was read but holds something else.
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
        // The temporary string behind c_str() lives until the end of this statement, long enough
        // for snprintf to copy it.
        std::snprintf(text, sizeof text, "%.1fs(%s)", *age, nameOf(*heartbeat.stamp).c_str());
        line += std::string(" heartbeat=") + text;
    } else {
        // Without an age there must be a problem; it is dereferenced here on the strength of the
        // reader keeping that rule.
        line += " heartbeat=none(" + nameOf(*heartbeat.problem) + ")";
    }
    line += " guardians=" + pidList(findings.guardians, ",");
    line += " decision=" + nameOf(findings.decision);
    return line;
}

// 0 needs all three together. A wait alone would not do, as examine() also answers wait when the
// flag could not be read.
int exitStatus(const Findings& findings) {
    return findings.flag.state == RecoveryFlag::on && findings.instance &&
                   findings.decision == KivRecoveryDecision::wait
               ? 0
               : 1;
}

} // namespace doctor
