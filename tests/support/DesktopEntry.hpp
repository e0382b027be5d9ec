#pragma once
// Desktop entries as a desktop session treats them: checked by desktop-file-validate, read by GLib
// (its key-file reader undoes the string escapes, its shell-word parser the quoting), and started by
// GLib's desktop-entry launcher (GDesktopAppInfo, what GNOME's session uses for autostart entries).
//
// GLib's launcher refuses to load an entry whose program it can't find, and it looks for the program
// before it has turned "%%" back into "%": an entry whose program path holds a "%" is correct Desktop
// Entry text but is never started by it. commandLineOf() reads such an entry the way the format says.
//
// Header-only, for test programs that link gio-unix-2.0; include it as "tests/support/DesktopEntry.hpp".
// Each call blocks until its work is done (the validator has exited, the launch has been made) and holds
// no descriptor or process after it returns. Thread: the test's.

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

// Runs `desktop-file-validate entry`.
inline ValidatorRun validateDesktopEntry(const std::filesystem::path& entry) {
    ScratchDirectory scratch("kiv-validate");
    const std::filesystem::path outputPath = scratch.path() / "output";
    ValidatorRun run;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return run;
    }
    const bool prepared =
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600) == 0 &&
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO) == 0;
    std::string program = "desktop-file-validate";
    std::string argument = entry.string();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int spawned =
        prepared ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) : EINVAL;
    (void)posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.output = "can't run desktop-file-validate (is desktop-file-utils installed?)";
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

} // namespace testsupport
