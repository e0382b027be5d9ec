#pragma once
// What the platform, end-to-end and reliability tests read about a process from outside: polling for a
// condition, /proc/<pid> (command line, state, status fields, descriptor and thread counts), and the
// matcher ExitedWith(N) for a wait status.
//
// Header-only; include it as "tests/support/Processes.hpp". Every read opens and closes its /proc file
// within the call; a process that has vanished reads as nothing (or -1 for a count), never as a throw.
// Thread: any; waitUntil blocks the calling thread.

#include "tests/support/FileContents.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <csignal>
#include <cstring>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

// --- Waiting ----------------------------------------------------------------------------------------

// Asks `condition` every `pollEvery` until it holds or `deadline` has passed, then once more: its last
// answer. A deadline bounds a wait for something that must happen; it is never a timing assertion.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30),
                      std::chrono::milliseconds pollEvery = std::chrono::milliseconds(5)) {
    const auto giveUp = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= giveUp) {
            return condition();
        }
        std::this_thread::sleep_for(pollEvery);
    }
    return true;
}

// --- /proc/<pid> ------------------------------------------------------------------------------------

inline std::filesystem::path procEntry(pid_t pid, const char* name) {
    return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

// The argument vector of `pid`, element by element; empty when it can't be read (a vanished process,
// a zombie).
inline std::vector<std::string> commandLineOf(pid_t pid) {
    return splitAtNul(readWhole(procEntry(pid, "cmdline")));
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or nothing when the process is gone. The
// command name before it may itself hold spaces and parentheses, so the letter follows the last ')'.
inline std::optional<char> processState(pid_t pid) {
    const std::string stat = readWhole(procEntry(pid, "stat"));
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return std::nullopt;
    }
    return stat[close + 2];
}

// A field of /proc/<pid>/status ("PPid", "SigBlk", ...) as written there, without the name and the
// blanks after it; nothing when the process or the field is missing.
inline std::optional<std::string> statusField(pid_t pid, const std::string& name) {
    std::ifstream in(procEntry(pid, "status"));
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, name.size() + 1, name + ":") == 0) {
            std::string value = line.substr(name.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            return value;
        }
    }
    return std::nullopt;
}

// A numeric field of /proc/<pid>/status ("PPid", "Threads", "VmRSS" in kB, ...), or nothing.
inline std::optional<long> statusNumber(pid_t pid, const std::string& name) {
    const std::optional<std::string> text = statusField(pid, name);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    try {
        return std::stol(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The entries of `directory`; -1 when it can't be read to the end.
inline int entriesIn(const std::filesystem::path& directory) {
    std::error_code error;
    int count = 0;
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

// The open descriptors of `pid` (of this process by default; the listing's own descriptor counts, the
// same in every reading, so that counts taken before and after compare); -1 when unreadable.
inline int openDescriptorCount(pid_t pid = ::getpid()) {
    return entriesIn(procEntry(pid, "fd"));
}

// The threads of `pid` (of this process by default); -1 when unreadable.
inline int threadCount(pid_t pid = ::getpid()) {
    return entriesIn(procEntry(pid, "task"));
}

// --- Wait statuses ----------------------------------------------------------------------------------

// A wait status in words: "exited with status 3", "killed by signal 9 (Killed)".
inline std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
               ")";
    }
    return "wait status " + std::to_string(status);
}

inline std::optional<int> waitStatusOf(int status) {
    return status;
}
inline std::optional<int> waitStatusOf(const std::optional<int>& status) {
    return status;
}

// Matches a waitpid status (an int, or an optional one where nothing means the process never ended)
// of a process that exited normally with status `code`.
MATCHER_P(ExitedWith, code,
          std::string(negation ? "did not exit" : "exited") + " with status " +
              ::testing::PrintToString(code)) {
    const std::optional<int> status = waitStatusOf(arg);
    if (!status) {
        *result_listener << "did not end";
        return false;
    }
    *result_listener << describeWaitStatus(*status);
    return WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

} // namespace testsupport
