#pragma once
// The heartbeat record's member names: what kiv::runtime::heartbeatText() writes into "heartbeat.json" and
// what the guardian's reader (guardian/HeartbeatRecord.hpp) and kiv-doctor look up. The file's name and
// place are in contract/MainApplication.hpp.
//
// The record is one JSON object; members other than these are ignored, and their order does not matter.

#include <string_view>

namespace kiv::runtime::heartbeatMember {

// The writer's process identifier, a JSON integer.
inline constexpr std::string_view pid = "pid";
// The writer's system uptime in seconds, on platform::ProcessInfo::systemUptime()'s clock; when it is a
// number, the age is measured from it alone.
inline constexpr std::string_view uptime = "uptime";
// Wall-clock seconds since 1970 (platform::Date): the stamp when "uptime" is not a number.
inline constexpr std::string_view time = "time";

} // namespace kiv::runtime::heartbeatMember
