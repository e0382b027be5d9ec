#pragma once
// Desktop entries as a desktop session treats them: checked by desktop-file-validate, read by GLib
// (its key-file reader undoes the string escapes, its shell-word parser the quoting), and started by
// GLib's desktop-entry launcher (GDesktopAppInfo, what GNOME's session uses for autostart entries), or,
// in a session that runs under systemd, turned into a service unit by systemd's autostart generator.
//
// GLib's launcher refuses to load an entry whose program it can't find, and it looks for the program
// before it has turned "%%" back into "%": an entry whose program path holds a "%" is correct Desktop
// Entry text but is never started by it. commandLineOf() reads such an entry the way the format says.
//
// Header-only, for test programs that link gio-unix-2.0; include it as "tests/support/DesktopEntry.hpp".
// Each call blocks until its work is done (the validator has exited, the launch has been made) and holds
// no descriptor or process after it returns. Thread: the test's. The systemd part needs the Debian
// package systemd installed, not running.

#include "tests/support/FileContents.hpp"
#include "tests/support/ScratchDirectory.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace testsupport {

struct ValidatorRun {
    int exitStatus = -1; // -1 when it could not be run or did not exit normally
    std::string output;  // its standard output and error together
};

// Runs `argv` (the program looked up on PATH) with the test's environment changed by `environment` (a
// value sets the variable, nothing unsets it), standard input from /dev/null, and waits for it.
inline ValidatorRun runProgram(std::vector<std::string> argv,
                               const std::map<std::string, std::optional<std::string>>& environment = {}) {
    ScratchDirectory scratch("kiv-run");
    const std::filesystem::path outputPath = scratch.path() / "output";
    ValidatorRun run;
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        if (environment.count(text.substr(0, text.find('='))) == 0) {
            variables.push_back(text);
        }
    }
    for (const auto& [name, value] : environment) {
        if (value) {
            variables.push_back(name + "=" + *value);
        }
    }
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> arguments;
    for (std::string& argument : argv) {
        arguments.push_back(argument.data());
    }
    arguments.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (argv.empty() || posix_spawn_file_actions_init(&actions) != 0) {
        return run;
    }
    const bool prepared =
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0;
    pid_t pid = 0;
    const int spawned =
        prepared ? posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, arguments.data(), envp.data())
                 : EINVAL;
    (void)posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.output = "can't run " + argv[0];
        return run;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return run;
        }
    }
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = readWhole(outputPath);
    return run;
}

// Runs `desktop-file-validate entry`.
inline ValidatorRun validateDesktopEntry(const std::filesystem::path& entry) {
    ValidatorRun run = runProgram({"desktop-file-validate", entry.string()});
    if (run.exitStatus < 0) {
        run.output += " (is desktop-file-utils installed?)";
    }
    return run;
}

// The command line of the entry's Exec key, each layer undone by GLib's own readers in the order the
// Desktop Entry format gives: the string escapes, the field codes ("%%" is a literal "%"; the entry must
// hold no other), the quoting. Nothing, with `problem` set, when a layer refuses the text.
inline std::optional<std::vector<std::string>> commandLineOf(const std::filesystem::path& entry,
                                                             std::string& problem) {
    GKeyFile* file = g_key_file_new();
    GError* error = nullptr;
    gchar* exec = nullptr;
    if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error)) {
        exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, &error);
    }
    g_key_file_free(file);
    if (exec == nullptr) {
        problem = error != nullptr ? error->message : "no Exec key";
        if (error != nullptr) {
            g_error_free(error);
        }
        return std::nullopt;
    }
    std::string expanded;
    for (const char* at = exec; *at != '\0'; ++at) {
        if (*at == '%') {
            if (at[1] != '%') {
                problem = std::string("a field code in ") + exec;
                g_free(exec);
                return std::nullopt;
            }
            ++at;
        }
        expanded += *at;
    }
    g_free(exec);
    gint count = 0;
    gchar** words = nullptr;
    if (!g_shell_parse_argv(expanded.c_str(), &count, &words, &error)) {
        problem = error != nullptr ? error->message : "not a command line";
        if (error != nullptr) {
            g_error_free(error);
        }
        return std::nullopt;
    }
    std::vector<std::string> arguments(words, words + count);
    g_strfreev(words);
    return arguments;
}

// Starts the entry at `entry` the way a desktop session does, with the test's environment changed by
// `environment` (a value sets the variable, nothing unsets it) and the program's standard output and
// error appended to `output`. GLib reaps the program itself (it is started through an intermediate
// process, so it is not the test's child). Returns nothing on success, or what went wrong.
inline std::optional<std::string>
launchDesktopEntry(const std::filesystem::path& entry,
                   const std::map<std::string, std::optional<std::string>>& environment,
                   const std::filesystem::path& output) {
    // GLib reports launches to a session bus when it finds one: point it at none, so that the launch
    // neither talks to a developer's desktop nor starts a bus of its own.
    (void)setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kiv-test-bus", 1);

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) {
        return "GLib does not accept " + entry.string() + " as a desktop entry";
    }
    GAppLaunchContext* context = g_app_launch_context_new();
    for (const auto& [name, value] : environment) {
        if (value) {
            g_app_launch_context_setenv(context, name.c_str(), value->c_str());
        } else {
            g_app_launch_context_unsetenv(context, name.c_str());
        }
    }
    std::optional<std::string> problem;
    const int outputFd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (outputFd < 0) {
        problem = "can't open " + output.string();
    } else {
        GError* error = nullptr;
        if (!g_desktop_app_info_launch_uris_as_manager_with_fds(info, nullptr, context, G_SPAWN_SEARCH_PATH,
                                                                nullptr, nullptr, nullptr, nullptr, -1,
                                                                outputFd, outputFd, &error)) {
            problem = std::string("GLib could not launch the entry: ") +
                      (error != nullptr ? error->message : "no reason given");
        }
        if (error != nullptr) {
            g_error_free(error);
        }
        (void)::close(outputFd);
    }
    g_object_unref(context);
    g_object_unref(info);
    return problem;
}

// ---- systemd sessions ----
//
// Where the session runs under systemd, autostart entries are not started by the desktop: at login
// systemd's generator turns each into a service unit, and systemd starts that. The generator reads
// the entry its own way (the string escapes, then its own unquoting, then C escapes on each word) and
// writes the command into the unit in the unit file's quoting.

inline constexpr const char* autostartGenerator =
    "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";

struct GeneratedUnit {
    ValidatorRun generator;          // the generator's run, its messages at debug level
    std::optional<std::string> unit; // the one service unit it wrote, when it wrote one
    // `systemd-analyze verify` of that unit: status 0 when systemd loads it and can run its command.
    ValidatorRun verification;
};

// Runs the generator on `entry` alone (a scratch XDG_CONFIG_HOME holding it, no other configuration
// folder) and, when it writes a unit, has systemd load that unit. Blocks until both have ended.
inline GeneratedUnit generatedUnitOf(const std::filesystem::path& entry) {
    ScratchDirectory scratch("kiv-generator");
    const std::filesystem::path configuration = scratch.path() / "config";
    const std::filesystem::path units = scratch.path() / "units";
    std::filesystem::create_directories(configuration / "autostart");
    std::filesystem::create_directories(scratch.path() / "empty");
    std::filesystem::create_directories(units);
    std::filesystem::copy_file(entry, configuration / "autostart" / entry.filename());

    GeneratedUnit generated;
    const std::string out = units.string();
    generated.generator = runProgram({autostartGenerator, out, out, out},
                                     {{"XDG_CONFIG_HOME", configuration.string()},
                                      {"XDG_CONFIG_DIRS", (scratch.path() / "empty").string()},
                                      {"SYSTEMD_LOG_LEVEL", "debug"},
                                      {"SYSTEMD_LOG_TARGET", "console"}});
    std::vector<std::filesystem::path> written;
    for (const auto& file : std::filesystem::directory_iterator(units)) {
        if (file.path().extension() == ".service" && file.is_regular_file()) {
            written.push_back(file.path());
        }
    }
    if (written.size() != 1) {
        return generated;
    }
    generated.unit = readWhole(written.front());
    // Its generated name is a template instance ("app-...@autostart.service"); under a plain name
    // systemd-analyze loads the file itself rather than looking for the template.
    const std::filesystem::path copy = scratch.path() / "kiv-guardian.service";
    std::filesystem::copy_file(written.front(), copy);
    const std::filesystem::path runtime = scratch.path() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    generated.verification = runProgram({"systemd-analyze", "verify", "--user", "--man=no", copy.string()},
                                        {{"XDG_RUNTIME_DIR", runtime.string()},
                                         {"HOME", scratch.path().string()},
                                         {"XDG_CONFIG_HOME", std::nullopt},
                                         {"SYSTEMD_LOG_LEVEL", "notice"}});
    return generated;
}

// The command of a unit's ExecStart line, word by word, as systemd reads it: the prefixes that change
// how it is run (":", "-", "@", "+", "!") dropped, words split at unquoted white space, double or
// single quotes grouping, the C escapes \\ \" \' \n \t \s \xHH undone and "%%" read as "%". Nothing
// for no ExecStart, an unterminated quote, another escape or another specifier: text systemd refuses
// or expands, which a unit starting the guardian never needs.
inline std::optional<std::vector<std::string>> execStartOf(const std::string& unit) {
    const std::string key = "\nExecStart=";
    const std::string::size_type at = ("\n" + unit).find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    std::string line = unit.substr(at + key.size() - 1);
    line = line.substr(0, line.find('\n'));
    std::string::size_type index = line.find_first_not_of(":-@+!");
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (; index < line.size(); ++index) {
        const char c = line[index];
        if (quote == 0 && (c == ' ' || c == '\t')) {
            if (inWord) {
                words.push_back(std::move(word));
                word.clear();
                inWord = false;
            }
            continue;
        }
        inWord = true;
        if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == quote) {
            quote = 0;
        } else if (c == '%') {
            if (index + 1 == line.size() || line[index + 1] != '%') {
                return std::nullopt;
            }
            word += '%';
            ++index;
        } else if (c == '\\') {
            if (index + 1 == line.size()) {
                return std::nullopt;
            }
            const char next = line[++index];
            switch (next) {
            case '\\':
            case '"':
            case '\'':
                word += next;
                break;
            case 'n':
                word += '\n';
                break;
            case 't':
                word += '\t';
                break;
            case 's':
                word += ' ';
                break;
            case 'x': {
                const std::string digits = line.substr(index + 1, 2);
                if (digits.size() != 2 ||
                    digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                    return std::nullopt;
                }
                word += static_cast<char>(std::stoi(digits, nullptr, 16));
                index += 2;
                break;
            }
            default:
                return std::nullopt;
            }
        } else {
            word += c;
        }
    }
    if (quote != 0) {
        return std::nullopt;
    }
    if (inWord) {
        words.push_back(std::move(word));
    }
    return words;
}

} // namespace testsupport
