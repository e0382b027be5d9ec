#pragma once
// The login entry as a reader sees it: the few keys of an XDG autostart file that say whether it runs
// anything and what.
//
// Pure: parses text it is given; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
