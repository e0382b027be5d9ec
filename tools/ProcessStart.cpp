// The parsing of a process's start from /proc's text.

#include "tools/ProcessStart.hpp"

#include "contract/MainApplication.hpp"

#include <algorithm>
#include <charconv>

namespace doctor {

std::optional<std::uint64_t> startTicksFromStat(std::string_view stat) {
    // "pid (comm) state ppid ...": the command name may hold ") ", so the last ')' ends it.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = stat.substr(nameEnd + 1);
    // Fields 3 onwards follow the name; the start time is field 22.
    constexpr int startTimeField = 22;
    for (int field = 3;; ++field) {
        const std::size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(begin);
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        if (field == startTimeField) {
            std::uint64_t ticks = 0;
            const auto [at, error] = std::from_chars(rest.data(), rest.data() + end, ticks);
            if (error != std::errc() || at != rest.data() + end) {
                return std::nullopt;
            }
            return ticks;
        }
        rest.remove_prefix(end);
    }
}

std::vector<std::string> argumentsFromCommandLine(std::string_view commandLine) {
    std::vector<std::string> arguments;
    while (!commandLine.empty()) {
        const std::size_t end = std::min(commandLine.find('\0'), commandLine.size());
        arguments.emplace_back(commandLine.substr(0, end));
        commandLine.remove_prefix(std::min(end + 1, commandLine.size()));
    }
    return arguments;
}

bool startedInBackground(const std::vector<std::string>& arguments) {
    return arguments.size() > 1 &&
           std::find(arguments.begin() + 1, arguments.end(), contract::backgroundArgument) != arguments.end();
}

} // namespace doctor
