#pragma once
// kiv-doctor's findings in the three forms it prints, and its exit status.
//
// Pure: builds text from findings; any thread.

#include "tools/Findings.hpp"

#include <string>

namespace doctor {

// Several lines for a person.
std::string textReport(const Findings& findings);
// One JSON object on one line (no line end).
std::string jsonReport(const Findings& findings);
// One line for --watch: the time, then the flag, instance, heartbeat, guardians and decision.
std::string watchLine(const Findings& findings);

// 0 when supervision holds as it should (healthy()), 1 otherwise.
int exitStatus(const Findings& findings);

} // namespace doctor
