// The login entry: which paths it can carry, its text, and Desktop Entry reading, the little that the
// entry needs (one group, two keys, the Exec quoting).

#include "runtime/LoginEntry.hpp"

#include "runtime/Utf8.hpp"

#include <cstddef>
#include <cstdlib>

namespace kiv::runtime {

namespace {

// Why no login entry can carry `executable`, or nothing when one can. The entry's readers disagree on
// every character that any of them treats specially, so those are refused rather than escaped:
//   - GLib's launcher looks for the program before it turns "%%" back into "%", and drops an unknown
//     "%x" when it starts it: no spelling of a "%" both loads and starts.
//   - systemd's autostart generator undoes a backslash escape once more than GLib does (it unquotes,
//     then C-unescapes), so no spelling of a "\" reads the same to both.
//   - systemd starts no unit whose executable holds a quote, a backslash or a control character, and
//     the generator writes "$" and "`" into the unit as "\$" and "\`", which systemd reads back with
//     the backslash: no spelling of those six starts under systemd at all.
// What is left needs no escape of either layer (string escapes, then quoting) inside double quotes.
std::optional<LoginEntryError> refusal(std::string_view executable) {
    if (executable.empty() || executable.front() != '/') {
        return LoginEntryError::notAbsolute;
    }
    if (!isUtf8(executable)) {
        return LoginEntryError::notUtf8;
    }
    for (const char c : executable) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            return LoginEntryError::controlCharacter;
        }
    }
    if (executable.find_first_of("%\\\"'$`") != std::string_view::npos) {
        return LoginEntryError::readersDisagree;
    }
    return std::nullopt;
}

constexpr int otherEntryBits = static_cast<int>(LoginEntryError::otherGuardianEntryRemoved) |
                               static_cast<int>(LoginEntryError::otherGuardianEntryKept);

class LoginEntryCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "kiv-login-entry"; }
    std::string message(int value) const override {
        std::string text = reasonMessage(value & ~otherEntryBits);
        if ((value & static_cast<int>(LoginEntryError::otherGuardianEntryRemoved)) != 0) {
            text += "; the login entry that started another copy's guardian was removed";
        }
        if ((value & static_cast<int>(LoginEntryError::otherGuardianEntryKept)) != 0) {
            text += "; the login entry that starts another copy's guardian could not be removed";
        }
        return text;
    }
    std::error_condition default_error_condition(int value) const noexcept override {
        (void)value;
        return std::errc::invalid_argument;
    }

  private:
    static std::string reasonMessage(int value) {
        switch (static_cast<LoginEntryError>(value)) {
        case LoginEntryError::notAbsolute:
            return "the guardian's path is not absolute";
        case LoginEntryError::notUtf8:
            return "the guardian's path is not UTF-8, which a login entry cannot hold";
        case LoginEntryError::controlCharacter:
            return "the guardian's path holds a control character, which systemd starts no program from";
        case LoginEntryError::readersDisagree:
            return "the guardian's path holds one of % \\ \" ' $ `, with which no login entry starts it "
                   "both from a systemd session and from GLib's launcher";
        case LoginEntryError::otherGuardianEntryRemoved:
        case LoginEntryError::otherGuardianEntryKept:
            break;
        }
        return "the guardian's path cannot be written into a login entry";
    }
};

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The escapes of a value of type string.
std::string unescapedString(std::string_view value) {
    std::string result;
    for (std::size_t index = 0; index < value.size(); ++index) {
        const char c = value[index];
        if (c != '\\' || index + 1 == value.size()) {
            result += c;
            continue;
        }
        switch (value[++index]) {
        case 's':
            result += ' ';
            break;
        case 'n':
            result += '\n';
            break;
        case 't':
            result += '\t';
            break;
        case 'r':
            result += '\r';
            break;
        case '\\':
            result += '\\';
            break;
        default: // not a string escape: kept for the Exec quoting to judge
            result += '\\';
            result += value[index];
            break;
        }
    }
    return result;
}

} // namespace

std::filesystem::path autostartDirectory(const std::filesystem::path& home) {
    // The XDG base directory rules: a relative or empty value is invalid and is ignored.
    if (const char* configuration = std::getenv("XDG_CONFIG_HOME");
        configuration != nullptr && configuration[0] == '/') {
        return std::filesystem::path(configuration) / "autostart";
    }
    return home / ".config/autostart";
}

std::filesystem::path guardianAutostartEntryFile(const std::filesystem::path& home) {
    return autostartDirectory(home) / guardianAutostartEntryName;
}

std::string execValue(const std::filesystem::path& program) {
    // The quotes keep spaces and the characters a command line reserves (; | & < > * ? # ( ) ~ =) in
    // the one argument.
    return '"' + program.native() + '"';
}

const std::error_category& loginEntryCategory() {
    static const LoginEntryCategory category;
    return category;
}

std::error_code make_error_code(LoginEntryError error) {
    return {static_cast<int>(error), loginEntryCategory()};
}

std::optional<LoginEntryError> loginEntryRefusal(std::error_code error) {
    if (!error || error.category() != loginEntryCategory()) {
        return std::nullopt;
    }
    return static_cast<LoginEntryError>(error.value() & ~otherEntryBits);
}

std::error_code guardianAutostartRefusal(const std::filesystem::path& guardianExecutable) {
    const std::optional<LoginEntryError> reason = refusal(guardianExecutable.native());
    return reason ? make_error_code(*reason) : std::error_code{};
}

std::optional<std::string> guardianAutostartEntry(const std::filesystem::path& guardianExecutable) {
    if (guardianAutostartRefusal(guardianExecutable)) {
        return std::nullopt;
    }
    // NoDisplay keeps it out of every menu; X-GNOME-Autostart-enabled is what GNOME's own settings
    // write, and a session that knows no such key ignores it.
    std::string entry(desktopEntryGroup);
    entry += "\nType=Application\nName=Kiv Guardian\n";
    entry += execKey;
    entry += '=' + execValue(guardianExecutable) + "\n";
    entry += "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
    return entry;
}

std::optional<std::vector<std::string>> execArguments(std::string_view value) {
    const std::string text = unescapedString(value);
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t index = 0; index < text.size(); ++index) {
        const char c = text[index];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\') {
                if (index + 1 == text.size()) {
                    return std::nullopt;
                }
                const char next = text[++index];
                if (next != '"' && next != '`' && next != '$' && next != '\\') {
                    return std::nullopt;
                }
                current += next;
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inArgument) {
                arguments.push_back(std::move(current));
                current.clear();
                inArgument = false;
            }
            continue;
        }
        inArgument = true;
        if (c == '"') {
            quoted = true;
        } else if (c == '%' && index + 1 < text.size() && text[index + 1] == '%') {
            current += '%';
            ++index;
        } else {
            current += c;
        }
    }
    if (quoted) {
        return std::nullopt;
    }
    if (inArgument) {
        arguments.push_back(std::move(current));
    }
    return arguments;
}

DesktopEntry parseDesktopEntry(std::string_view text) {
    DesktopEntry entry;
    bool inMainGroup = false;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            inMainGroup = line == desktopEntryGroup;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inMainGroup || equals == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (key == execKey) {
            entry.execValue = std::string(value);
            entry.exec = execArguments(value);
        } else if (key == "Hidden") {
            entry.hidden = value == "true";
        }
    }
    return entry;
}

} // namespace kiv::runtime
