#pragma once
// The main application's own bundle and the guardian it carries: what a main application needs to find
// and start its guardian, so that it needs nothing of ours beyond this library.
//
//   if (const std::optional<std::filesystem::path> bundle = kiv::runtime::ownBundle()) {
//       kiv::runtime::registerGuardianAtLogin(kiv::runtime::guardianExecutable(*bundle));
//       kiv::runtime::startGuardian(*bundle);
//   }
//
// at a plain start, and again at each activation request (a plain open while the application runs),
// so that reopening the application brings back a guardian that was killed.
//
// "Start it unless one from there already runs" is the guardian's own rule: a guardian that finds
// another one of its bundle and user running leaves at once, having touched nothing. So startGuardian
// simply starts one, detached, and a second one ends by itself.
//
// Thread: any; see startGuardian for its one rule. Failure: reported by the result, never logged.

#if __cplusplus < 201703L
#error "kiv/OwnGuardian.hpp needs C++17 or later: compile with -std=c++17 or a later one"
#endif

#include <filesystem>
#include <optional>
#include <system_error>

namespace kiv::runtime {

// The bundle of the calling process, found as the guardian finds its own: B when the process's
// executable (/proc/self/exe) lies at B/Contents/MacOS/<file>; nothing when it lies in no bundle or
// can't be read. Read afresh at each call, so a bundle moved meanwhile is found where it lies now.
std::optional<std::filesystem::path> ownBundle();

// The guardian's executable inside the main application's `bundle`:
// <bundle>/Contents/Library/LoginItems/Kiv Guardian.app/Contents/MacOS/Kiv Guardian. What
// registerGuardianAtLogin() is given, and what startGuardian() starts.
std::filesystem::path guardianExecutable(const std::filesystem::path& bundle);

// Starts the guardian of `bundle` with no argument, detached, the way a desktop launcher starts a
// program: in a session of its own, with its standard streams on /dev/null, in "/", with the caller's
// environment, and not as a child of the caller (two forks; the caller is left with no zombie and
// no descriptor). Returns once the guardian's executable has started, or with the reason it could not:
// the exec's errno (ENOENT: no guardian there; EACCES, ENOEXEC ...), or that of the fork or the pipe.
// If a guardian of that bundle already runs, the new one ends by itself; that is no failure.
//
// Blocks until the exec has happened or failed, which takes no program code and is therefore short.
// The calling thread's signals are blocked meanwhile and given back as they were. Do not call it
// while another thread of the process forks a child that does not exec at once: that child holds the
// report open and delays the return until it exits.
std::error_code startGuardian(const std::filesystem::path& bundle);

} // namespace kiv::runtime
