#pragma once
// kiv-doctor's words for each finding, shared by the three report forms.
//
// Pure: builds text from findings; any thread.

#include "tools/Findings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace doctor {

// "12.3 s".
std::string seconds(double value);
// A timing as short as it goes: "60 s", "2.5 s".
std::string shortSeconds(double value);

// An enumeration case's name (the toString beside its enumeration), for building text.
template <typename Enum> std::string nameOf(Enum value) {
    return std::string(toString(value));
}

// " (<strerror>)", or nothing for 0.
std::string errnoText(int error);

// The words for a failure, by its name (the toString beside its enumeration): one table for every
// reader's and the platform's failures.
std::string wordsFor(platform::FileReadProblem failure);
std::string wordsFor(platform::InfoPlistProblem failure);
std::string wordsFor(HeartbeatRecordProblem failure);

// A failed read's words, with the errno's text when there is one.
std::string readErrorText(const platform::FileReadError& error);

// Why the flag is not on, in one word: the read's problem, or "content".
std::optional<std::string> flagProblemName(const RecoveryFlagReading& flag);
std::string flagText(const RecoveryFlagReading& flag);

// The heartbeat's age, or why it counts as none.
std::string heartbeatText(const Findings& findings);

// How the listing counts the application: the instance, a match behind it, or the rule's reason.
std::string matchName(const ListedApplication& application);
std::string matchText(const Findings& findings, const ListedApplication& application);

// When several Kivs run from this Kiv.app: which of them the guardian supervises, and which this
// report takes.
std::string instancesText(const Findings& findings);

// The guardians' identifiers, a stopped one marked, or "none".
std::string guardiansText(const Findings& findings);

// What the guardian does in the step, in the names of its policy's decisions (stop, wait, launch,
// replaceUnresponsive), as the reports have always named it: a skip is a wait, a kill is
// replaceUnresponsive.
std::string decisionName(const SupervisionStep& step);

// The guardian's decision and its reason; "not supervised" first when no guardian acts on it.
std::string decisionText(const Findings& findings);

// The local time of day of a wall-clock instant: "14:03:59".
std::string clockTime(double secondsSince1970);

// When the instance started, how long ago, and whether with --background (as the guardian opens Kiv),
// as far as known.
std::string startText(const Findings& findings);

// The identifiers with `separator` between them, or "none".
std::string pidList(const std::vector<std::int32_t>& pids, const char* separator);

std::string loginEntryText(const LoginEntry& entry);

} // namespace doctor
