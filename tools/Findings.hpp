#pragma once
// kiv-doctor's findings: what the guardian of one Kiv.app would see and decide right now, and why,
// gathered with the guardian's own readers, instance search and tick step (Reports.hpp shows them).
//
// Thread: the caller's. examine() reads a few small files and /proc (through the platform's listing);
// it never waits on a process, and never launches, kills, creates or changes anything.

#include "guardian/HeartbeatRecord.hpp"
#include "guardian/InstanceMatch.hpp"
#include "guardian/KivRecoveryDecision.hpp"
#include "guardian/RuntimeFiles.hpp"
#include "guardian/SupervisionStep.hpp"
#include "platform/Bundle.hpp"
#include "platform/Date.hpp"
#include "platform/FileManager.hpp"
#include "tools/ProcessStart.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace doctor {

// One running application with the main application's bundle identifier, and how the instance rule
// judged it.
struct ListedApplication {
    std::int32_t processIdentifier = 0;
    std::optional<std::filesystem::path> bundleURL;
    InstanceMatch match = InstanceMatch::otherLocation;
    // The first match of this listing, which the guardian's search answers: the instance of this
    // report. When several match, the guardian's instance is the one its own listing saw first, which
    // may be another (see Findings::instances).
    bool isInstance = false;
    // Stopped (SIGSTOP, a debugger): it runs none of its code, so it writes no heartbeat.
    bool stopped = false;
};

// The XDG autostart entry that starts the guardian at login.
struct LoginEntry {
    std::filesystem::path file;
    // Present when the file could not be read (missing is the common case).
    std::optional<platform::FileReadError> readError;
    bool hidden = false;
    // The raw "Exec" value and its arguments; arguments absent when the quoting is broken.
    std::optional<std::string> execValue;
    std::optional<std::vector<std::string>> exec;
    // The program of "Exec" is the executable of this Kiv.app's guardian, the one the writer registers.
    bool pointsToThisGuardian = false;
};

struct Findings {
    platform::Date now;
    std::filesystem::path appURL;
    std::filesystem::path guardianURL;
    std::filesystem::path runtimeDirectory;
    RecoveryFlagReading flag;
    // Guardians running from guardianURL, in the platform's order, and those of them that are stopped
    // (which tick no more than an absent one).
    std::vector<std::int32_t> guardians;
    std::vector<std::int32_t> stoppedGuardians;
    std::vector<ListedApplication> applications;
    // Why appURL's Info.plist gives no identifier, from the platform's own reader (then the guardian
    // neither finds a Kiv running from there nor opens one), and the processes that run from appURL
    // all the same, in ascending process identifier.
    std::optional<platform::InfoPlistProblem> infoPlistProblem;
    std::vector<std::int32_t> unrecognised;
    // Every application that the instance rule matches, in this listing's order, and the first of them.
    // The guardian keeps the order in which its own listing first saw them (platform/RunningApplication.hpp):
    // with more than one, it supervises the one it saw first, which this look can't know.
    std::vector<std::int32_t> instances;
    std::optional<std::int32_t> instance;
    bool instanceStopped = false;
    // When the instance started and whether with --background (as the guardian opens it), when the
    // examination was given a reader; all unknown otherwise.
    ProcessStart instanceStart;
    // The heartbeat record is another copy of Kiv's (a process of the user running Kiv from elsewhere).
    bool recordOfOtherCopy = false;
    HeartbeatReading heartbeat;
    LoginEntry loginEntry;
    // The guardian's step for these facts from oneLookState: its grace period over, no wake, no launch
    // pending, and a heartbeat that could not be read taken as the first such read (which kills
    // nothing). The action, and what kivRecoveryDecision answered within it.
    SupervisionStep step;
};

// Kiv beats every 1.5 to 2.5 s (the sample Kiv; the writer library's users are asked for a few
// seconds). A record older than three of the longest beats is late: the guardian still waits, but a
// Kiv that is healthy does not miss three beats in a row.
inline constexpr double longestBeatInterval = 2.5;
inline constexpr double lateHeartbeatAge = 3 * longestBeatInterval;

// Looks at the world now for the Kiv.app at `appURL` (an absolute location) and the current user.
// `readStart`, when given, tells when the instance started (the tool passes readProcessStart).
Findings examine(const std::filesystem::path& appURL, const ProcessStartReader& readStart = {});

// A guardian from this Kiv.app runs and is not stopped.
bool guardianRuns(const Findings& findings);

// Supervised: the flag is on and a guardian from this Kiv.app runs and is not stopped.
bool supervised(const Findings& findings);

// The heartbeat has an age the guardian accepts (from zero to below the limit), but more than
// lateHeartbeatAge: the guardian waits, and replaces the instance if no beat comes before the limit.
bool heartbeatLate(const Findings& findings);

// How long until the guardian would replace the instance if no heartbeat came: the heartbeat limit
// less the record's age (the grace period taken as over), when the guardian waits on a heartbeat it
// could read.
std::optional<double> replacedIn(const Findings& findings);

// kiv-doctor's exit statuses, after those of `systemctl status` and the LSB init scripts' status
// action (0 running, 3 not running, 4 unknown), the rest of the codes kept for what they meant here.
enum class DoctorStatus : int {
    // Supervised, one Kiv runs from this Kiv.app, and the guardian's step waits on its heartbeat (a
    // late one included).
    healthy = 0,
    // Kiv runs, but not as it should: the guardian kills it, Kiv or the guardian is stopped, or two
    // Kivs run from this Kiv.app.
    unhealthy = 1,
    usageError = 2,
    // Not supervised or not running: the flag is off, no guardian runs from this Kiv.app, or no Kiv
    // does (whether or not a launch is due).
    notRunning = 3,
    // Can't tell: the flag or the heartbeat could not be read this time (the guardian's step skips),
    // another copy of Kiv's record stands for the heartbeat, or the Kiv.app's Info.plist is missing or
    // refused (a missing bundle). The tool also exits so when its report could not be written.
    unknown = 4,
};

// The status of these findings, by the first rule that applies: unknown for an Info.plist refused or
// a flag unreadable; notRunning for a flag off, no instance, or no guardian at all; unhealthy for a
// stopped guardian, a stopped instance, two instances or a kill; unknown for a skip; healthy for a
// wait.
DoctorStatus doctorStatus(const Findings& findings);

// doctorStatus() is healthy.
bool healthy(const Findings& findings);

} // namespace doctor
