#pragma once
// The main application's side of the runtime directory: switching supervision on and off, and keeping
// the heartbeat record fresh. A main application links this to honour the guardian's contract.
//
// Files (in "$HOME/Library/Application Support/Kiv/Runtime"):
//   recovery-enabled   exactly "yes" while supervision is wanted; removed to switch it off
//   heartbeat.json     {"pid":<own pid>,"uptime":<system uptime>,"time":<seconds since 1970>}
//
// Every write goes to a fresh temporary name in the same directory and is then renamed over the old
// file, so a reader sees either the old or the new content, never part of one. The directory (and any
// missing parent) is created on the first write; the Runtime directory itself gets mode 0700.
//
// Thread: any; a RuntimeWriter holds only its directory, so concurrent calls on one object are as safe
// as concurrent calls on two. Blocking: a few local file-system calls per operation; the flag write also
// waits for the data to reach the disk (see RuntimeWriter.cpp). Failure: reported by the returned
// std::error_code (empty on success), never logged. A write that fails before its rename leaves the
// previous file in place; no failure leaves a temporary file behind. A flag that is in place but could
// not be made durable (the directory's fsync failed) is reported as a failure too.

#include "platform/Date.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace runtime {

// One heartbeat record: who wrote it and when, on both clocks the guardian can read.
struct Heartbeat {
    std::int64_t pid = 0;
    // Seconds on platform::ProcessInfo::systemUptime(), the clock the guardian measures ages on.
    double uptime = 0.0;
    // Wall-clock seconds since 1970 (platform::Date).
    double time = 0.0;

    // A record for the calling process, stamped now.
    static Heartbeat current();
};

// The record as written: one JSON object with "pid", "uptime" and "time", in that order, no spaces
// and no line end.
std::string heartbeatText(const Heartbeat& heartbeat);

class RuntimeWriter {
  public:
    // The runtime directory of the current user: platform::FileManager::homeDirectoryForCurrentUser()
    // joined with contract::runtimeDirectoryRelativePath.
    RuntimeWriter();
    // Another runtime directory (tests, tools).
    explicit RuntimeWriter(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return directory_; }

    // Supervision on: "recovery-enabled" holds exactly "yes".
    std::error_code enableSupervision() const;
    // Supervision off: "recovery-enabled" is removed. A flag that is already absent is no failure.
    std::error_code disableSupervision() const;

    // Replaces "heartbeat.json" with `heartbeat` (by default: this process, now).
    std::error_code writeHeartbeat(const Heartbeat& heartbeat = Heartbeat::current()) const;
    // Removes "heartbeat.json". A heartbeat that is already absent is no failure.
    std::error_code removeHeartbeat() const;

  private:
    std::filesystem::path directory_;
};

} // namespace runtime
