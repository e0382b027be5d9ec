#pragma once
// The login entry, both sides: where it lies, the text the writer library puts there (declared in
// RuntimeWriter.hpp, the installed header) and how a reader takes it apart again, the few keys of an
// XDG autostart file that say whether it runs anything and what. kiv-doctor reads the entry with these.
//
// Pure: builds and parses text; autostartDirectory() reads the environment. Any thread, as long as no
// other thread changes the environment.

#include "runtime/RuntimeWriter.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::runtime {

// The group that holds the entry's keys, and the key with the command line.
inline constexpr std::string_view desktopEntryGroup = "[Desktop Entry]";
inline constexpr std::string_view execKey = "Exec";

// Where desktop sessions look for autostart entries for a user whose home is `home`: $XDG_CONFIG_HOME/
// autostart when XDG_CONFIG_HOME is an absolute path, otherwise `home`/.config/autostart.
std::filesystem::path autostartDirectory(const std::filesystem::path& home);

// The guardian's entry in autostartDirectory(`home`).
std::filesystem::path guardianAutostartEntryFile(const std::filesystem::path& home);

// The Exec value that starts `program` with no argument: the path between double quotes as it is.
// Only for a path that guardianAutostartRefusal() lets through, which needs no escape of either layer;
// execArguments() reads it back as the one argument `program`.
std::string execValue(const std::filesystem::path& program);

struct DesktopEntry {
    // The "Exec" key of the [Desktop Entry] group, as its arguments once unescaped and unquoted; absent
    // when there is no such key or its quoting is broken.
    std::optional<std::vector<std::string>> exec;
    // The raw value of "Exec", when present.
    std::optional<std::string> execValue;
    // "Hidden=true": the entry counts as removed.
    bool hidden = false;
};

// Reads the [Desktop Entry] group of `text`. Keys of other groups, comments and localised keys are
// ignored; the last of duplicate keys wins.
DesktopEntry parseDesktopEntry(std::string_view text);

// The arguments of an Exec value: the string escapes (\s \n \t \r \\) undone first, then split at
// unquoted spaces and tabs; inside double quotes a backslash keeps ", `, $ and \ literal. "%%" stands
// for "%"; other field codes are kept as written. Absent for an unterminated quote or a backslash that
// escapes nothing it may escape.
std::optional<std::vector<std::string>> execArguments(std::string_view value);

} // namespace kiv::runtime
