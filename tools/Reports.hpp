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

// doctorStatus() as a number: 0 healthy, 1 unhealthy, 3 not running, 4 can't tell (Findings.hpp).
int exitStatus(const Findings& findings);

} // namespace doctor
